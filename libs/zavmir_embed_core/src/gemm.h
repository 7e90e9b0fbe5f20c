#pragma once
// Single-precision matrix products of the forward pass, with a register-blocked kernel
// chosen once per process by CPU features (AVX-512, AVX2+FMA, or portable code).
//
// Every product is C[rows x cols] = A[rows x k] * B[k x cols] with A and C row-major and B
// read one row of 32 columns per k. Weight matrices ([out x in] in the weight file) are
// packed once into that layout: panels of 32 output columns, k-major. Each output element
// is one accumulation over k in order, so results do not depend on how work is split.

#include <cstddef>
#include <memory>
#include <vector>

namespace zavmir_embed_core::gemm {

inline constexpr std::size_t kPanel = 32;  // output columns per panel

struct FreeDeleter {
  void operator()(float* p) const;
};
using AlignedFloats = std::unique_ptr<float[], FreeDeleter>;

// 64-byte aligned storage for `count` floats, or null when out of memory.
AlignedFloats allocate(std::size_t count);

// A weight matrix W [out x in] packed as out/32 panels of [in x 32]; out must be a multiple
// of 32.
struct PackedMatrix {
  AlignedFloats data;
  std::size_t out = 0, in = 0;
  const float* panel(std::size_t p) const { return data.get() + p * in * kPanel; }
};

// Packs W; false when out of memory.
bool pack(const float* w, std::size_t out, std::size_t in, PackedMatrix& packed);

// C[rows x cols] = A[rows x k] * B, for one panel: B row t is b + t * ldb and holds 32
// readable floats; only the first `cols` (<= 32) columns of C are written.
void panel_product(std::size_t rows, std::size_t k, const float* a, std::size_t lda, const float* b,
                   std::size_t ldb, float* c, std::size_t ldc, std::size_t cols);

// C[rows x cols] = A * W^T for the packed panels [first, first + count).
void packed_product(std::size_t rows, const float* a, std::size_t lda, const PackedMatrix& w,
                    std::size_t first_panel, std::size_t panels, float* c, std::size_t ldc);

// Name of the kernel in use ("avx512", "avx2", "portable").
const char* kernel_name();
// The kernels this CPU can run, best first, and panel_product through one of them by name
// (false when it cannot run here): for checking every kernel against the others.
std::vector<const char*> supported_kernels();
bool panel_product_with(const char* kernel, std::size_t rows, std::size_t k, const float* a,
                        std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
                        std::size_t cols);

}  // namespace zavmir_embed_core::gemm
