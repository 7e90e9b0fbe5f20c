#pragma once
// Numeric kernels of the index, chosen once at run time by CPU features (AVX-512, AVX2,
// SSE2). Every kernel gives bit-identical results on every ISA: products and sums are
// separate single-precision operations (no FMA), summed per vector in index order.

#include <cstddef>

namespace zavmir_vec_core::kernels {

// Normalises one vector: s = sum of x_i^2 in index order; x_i / sqrt(s) when s > 0,
// otherwise (zero or NaN) all zeros. Component i goes to out[i * out_stride]; `out` may
// equal `x` when the stride is 1.
void normalise(const float* x, std::size_t dim, float* out, std::size_t out_stride = 1);

// For `block_count` consecutive blocks (blocks.h layout) writes 1 - dot(slot, query) of
// every lane to out[0 .. block_count * kLanes).
void block_distances(const float* blocks, std::size_t block_count, std::size_t dim,
                     const float* query, float* out);

// Writes rows[l] (normalised when `normalise`) into lane l of `block` for every l with
// rows[l] != nullptr (kLanes pointers); the other lanes are left unchanged.
void store_into_block(const float* const* rows, std::size_t dim, float* block, bool normalise);

// Copies lane l of `block` to rows[l] (dim floats) for every l with rows[l] != nullptr.
void load_from_block(const float* block, std::size_t dim, float* const* rows);

// Name of the instruction set the dispatcher chose ("avx512", "avx2" or "sse2").
const char* active_isa();

}  // namespace zavmir_vec_core::kernels
