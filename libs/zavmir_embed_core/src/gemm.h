#pragma once
// Single-precision matrix products (row-major) through the serial OpenBLAS library. The
// library runs single-threaded; parallelism comes from the embedder's own task arena, which
// splits products into fixed column blocks.

#include <cstddef>

namespace zavmir_embed_core::gemm {

// C[m x n] = alpha * A[m x k] * B[n x k]^T + beta * C   (B is a row-major weight matrix
// [out x in], the layout of the weight file).
void matmul_nt(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
               std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
               std::size_t ldc);
// C[m x n] = alpha * A[m x k] * B[k x n] + beta * C
void matmul_nn(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
               std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
               std::size_t ldc);

}  // namespace zavmir_embed_core::gemm
