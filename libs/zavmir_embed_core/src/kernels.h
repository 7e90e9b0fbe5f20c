#pragma once
// Element-wise and row-wise float32 kernels of the BERT forward pass. Each is compiled for
// several instruction sets and the best one for the running CPU is picked at load time;
// results are the same on every call within a process.

#include <cstddef>

namespace zavmir_embed_core::kernels {

// rows x cols block with row stride `ld`: x[r][c] += bias[c].
void add_bias(float* x, std::size_t rows, std::size_t cols, std::size_t ld, const float* bias);
// x[r][c] = gelu(x[r][c] + bias[c]), GELU in its erf form.
void add_bias_gelu(float* x, std::size_t rows, std::size_t cols, std::size_t ld, const float* bias);
// Each row of x (width `cols`, stride `ld`) becomes softmax(row * scale).
void softmax_rows(float* x, std::size_t rows, std::size_t cols, std::size_t ld, float scale);
// Rows of width `dim`: x = layer_norm(x + residual) * gamma + beta (residual may be null).
void add_layer_norm(float* x, const float* residual, std::size_t rows, std::size_t dim,
                    const float* gamma, const float* beta, float eps);

// Scalar forms used by the kernels, exposed for tests.
float exp_approx(float x);
float erf_approx(float x);

}  // namespace zavmir_embed_core::kernels
