#pragma once
// The projection's inner loop: acc[k] = sum over j in order of P[j][k] * emb[j] in single
// precision, each step a multiply then an add (this file is built with -ffp-contract=off).
// Every kernel gives bit-identical results; they differ only in vector width.

#include <cstddef>
#include <vector>

namespace kelvo_hd::project_kernel {

enum class Kernel { Scalar, Avx2, Avx512 };

// Kernels this processor can run, widest last.
std::vector<Kernel> available();
// The widest available kernel.
Kernel best();

// acc[0..cols) = emb (rows values) times the row-major rows x cols matrix p. cols must be a
// multiple of 16.
void accumulate(Kernel kernel, const float* p, const float* emb, size_t rows, size_t cols,
                float* acc);

}  // namespace kelvo_hd::project_kernel
