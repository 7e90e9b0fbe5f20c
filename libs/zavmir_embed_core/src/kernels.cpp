#include "zavmir_embed_core/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

// One clone per instruction-set level; the loader's resolver picks one per process. Not under
// ThreadSanitizer: it instruments the resolver, which the loader runs before the runtime is up.
#if defined(__SANITIZE_THREAD__)
#define ZV_KERNEL
#else
#define ZV_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif

namespace zavmir_embed_core::kernels {
namespace {

// exp(x) to about 1 ulp: x = n ln2 + r, exp(r) by a degree-6 polynomial, 2^n from the
// exponent bits. Branch-free so that loops over it vectorise.
inline float exp_inline(float x) {
  x = std::min(std::max(x, -87.33654f), 88.37626f);
  float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;  // round to nearest
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float y = 1.9875691500e-4f;
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * r * r + r + 1.0f;
  std::int32_t e = (static_cast<std::int32_t>(n) + 127) << 23;
  return y * std::bit_cast<float>(e);
}

// erf(x) with absolute error below 1.5e-7 (Abramowitz and Stegun 7.1.26).
inline float erf_inline(float x) {
  float a = std::fabs(x);
  float t = 1.0f / (1.0f + 0.3275911f * a);
  float r = 1.061405429f;
  r = r * t - 1.453152027f;
  r = r * t + 1.421413741f;
  r = r * t - 0.284496736f;
  r = r * t + 0.254829592f;
  r = r * t;
  float v = 1.0f - r * exp_inline(-a * a);
  return std::copysign(v, x);
}

// Sum and maximum over 16 independent lanes so that the loops vectorise without
// reassociating; the lane order is fixed, so results are reproducible.
template <class Acc>
inline Acc lane_sum(const float* x, std::size_t n) {
  Acc acc[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int k = 0; k < 16; ++k) acc[k] += static_cast<Acc>(x[i + k]);
  for (; i < n; ++i) acc[i % 16] += static_cast<Acc>(x[i]);
  Acc total = 0;
  for (int k = 0; k < 16; ++k) total += acc[k];
  return total;
}

template <class Acc>
inline Acc lane_sq_dev(const float* x, std::size_t n, Acc mean) {
  Acc acc[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int k = 0; k < 16; ++k) {
      Acc d = static_cast<Acc>(x[i + k]) - mean;
      acc[k] += d * d;
    }
  for (; i < n; ++i) {
    Acc d = static_cast<Acc>(x[i]) - mean;
    acc[i % 16] += d * d;
  }
  Acc total = 0;
  for (int k = 0; k < 16; ++k) total += acc[k];
  return total;
}

// The 16 lanes as one vector: a comparison and select per lane, so that it vectorises (the
// same per-lane steps as a scalar loop).
typedef float Lanes __attribute__((vector_size(64)));

inline float lane_max(const float* x, std::size_t n) {
  Lanes mv;
  for (int k = 0; k < 16; ++k) mv[k] = x[0];
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Lanes v;
    std::memcpy(&v, x + i, sizeof v);
    mv = mv > v ? mv : v;
  }
  float acc[16];
  std::memcpy(acc, &mv, sizeof acc);
  for (; i < n; ++i) acc[i % 16] = acc[i % 16] > x[i] ? acc[i % 16] : x[i];
  float m = acc[0];
  for (int k = 1; k < 16; ++k) m = m > acc[k] ? m : acc[k];
  return m;
}

}  // namespace

float exp_approx(float x) { return exp_inline(x); }
float erf_approx(float x) { return erf_inline(x); }

ZV_KERNEL void add_bias(float* x, std::size_t rows, std::size_t cols, std::size_t ld,
                        const float* bias) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * ld;
    for (std::size_t c = 0; c < cols; ++c) row[c] += bias[c];
  }
}

ZV_KERNEL void add_bias_gelu(float* x, std::size_t rows, std::size_t cols, std::size_t ld,
                             const float* bias) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * ld;
    for (std::size_t c = 0; c < cols; ++c) {
      float v = row[c] + bias[c];
      row[c] = 0.5f * v * (1.0f + erf_inline(v * 0.70710678118654752f));
    }
  }
}

ZV_KERNEL void softmax_rows(float* x, std::size_t rows, std::size_t cols, std::size_t ld,
                            float scale) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * ld;
    for (std::size_t c = 0; c < cols; ++c) row[c] *= scale;
    const float m = lane_max(row, cols);
    for (std::size_t c = 0; c < cols; ++c) row[c] = exp_inline(row[c] - m);
    const float inv = 1.0f / lane_sum<float>(row, cols);
    for (std::size_t c = 0; c < cols; ++c) row[c] *= inv;
  }
}

ZV_KERNEL void add_layer_norm(float* x, const float* residual, std::size_t rows, std::size_t dim,
                              const float* gamma, const float* beta, float eps) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * dim;
    if (residual) {
      const float* res = residual + r * dim;
      for (std::size_t c = 0; c < dim; ++c) row[c] += res[c];
    }
    const double mean = lane_sum<double>(row, dim) / static_cast<double>(dim);
    const double sq = lane_sq_dev<double>(row, dim, mean);
    const float rstd = static_cast<float>(1.0 / std::sqrt(sq / static_cast<double>(dim) + eps));
    const float meanf = static_cast<float>(mean);
    for (std::size_t c = 0; c < dim; ++c) row[c] = (row[c] - meanf) * rstd * gamma[c] + beta[c];
  }
}

}  // namespace zavmir_embed_core::kernels
