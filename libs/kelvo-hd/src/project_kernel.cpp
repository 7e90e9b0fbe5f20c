/*
 * Computes acc = emb · P, where P is a row-major rows × cols float matrix, so column k of acc is
 * the sum over rows j of P[j][k] * emb[j]. Scalar, AVX2 and AVX-512 kernels share this contract.
 * available lists the kernels the processor supports, best caches the widest, and accumulate
 * dispatches after checking that cols is a multiple of 16, so no vector step is ever partial.
 * Every kernel overwrites acc rather than adding to it.
 */
#include "kelvo_hd/project_kernel.h"

#include <immintrin.h>

#include "support/fault.h"

namespace kelvo_hd::project_kernel {
namespace {

// Rows are consumed in groups: the accumulator is loaded and stored once per group, while the
// group's rows stream through in parallel. The matrix is read whole on every call, mostly from
// the last-level cache, and the 40 kB accumulator does not fit the first-level cache, so a larger
// group saves second-level traffic: AVX-512 takes 16 rows (16 broadcasts in its 32 registers),
// AVX2 8 (its 16 registers hold no more).
constexpr size_t kGroupAvx2 = 8;
constexpr size_t kGroupAvx512 = 16;

void accumulate_scalar(const float* p, const float* emb, size_t rows, size_t cols, float* acc) {
  // acc is zeroed first, so its earlier contents never matter; with rows 0 the result is all
  // zeros.
  for (size_t k = 0; k < cols; ++k) acc[k] = 0.0f;
  for (size_t j = 0; j < rows; ++j) {
    const float e = emb[j];
    const float* row = p + j * cols;
    for (size_t k = 0; k < cols; ++k) {
      // A separate multiply and add for each row, in row order within a column; the vector kernels
      // keep that order within a column.
      float prod = row[k] * e;
      acc[k] = acc[k] + prod;
    }
  }
}

__attribute__((target("avx2"))) void accumulate_avx2(const float* p, const float* emb, size_t rows,
                                                     size_t cols, float* acc) {
  // cols is a multiple of 16, hence of 8, so every 8-wide step is full.
  for (size_t k = 0; k < cols; k += 8) _mm256_storeu_ps(acc + k, _mm256_setzero_ps());
  size_t j = 0;
  // Each 8-column slice of acc is loaded once per group, gets the eight rows' products added in
  // row order, and is stored once.
  for (; j + kGroupAvx2 <= rows; j += kGroupAvx2) {
    __m256 e[kGroupAvx2];
    const float* r[kGroupAvx2];
    for (size_t g = 0; g < kGroupAvx2; ++g) {
      e[g] = _mm256_set1_ps(emb[j + g]);
      r[g] = p + (j + g) * cols;
    }
    for (size_t k = 0; k < cols; k += 8) {
      __m256 a = _mm256_loadu_ps(acc + k);
      for (size_t g = 0; g < kGroupAvx2; ++g)
        a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(r[g] + k), e[g]));
      _mm256_storeu_ps(acc + k, a);
    }
  }
  // Rows left over after the groups, each a full pass over acc; e.g. 20 rows give two groups, then
  // 4 single rows.
  for (; j < rows; ++j) {
    const __m256 e = _mm256_set1_ps(emb[j]);
    const float* row = p + j * cols;
    for (size_t k = 0; k < cols; k += 8)
      _mm256_storeu_ps(acc + k, _mm256_add_ps(_mm256_loadu_ps(acc + k),
                                              _mm256_mul_ps(_mm256_loadu_ps(row + k), e)));
  }
}

__attribute__((target("avx512f"))) void accumulate_avx512(const float* p, const float* emb,
                                                          size_t rows, size_t cols, float* acc) {
  for (size_t k = 0; k < cols; k += 16) _mm512_storeu_ps(acc + k, _mm512_setzero_ps());
  size_t j = 0;
  // Same grouping as the AVX2 kernel, with 16 rows per group and 16 columns per step.
  for (; j + kGroupAvx512 <= rows; j += kGroupAvx512) {
    __m512 e[kGroupAvx512];
    const float* r[kGroupAvx512];
    for (size_t g = 0; g < kGroupAvx512; ++g) {
      e[g] = _mm512_set1_ps(emb[j + g]);
      r[g] = p + (j + g) * cols;
    }
    for (size_t k = 0; k < cols; k += 16) {
      __m512 a = _mm512_loadu_ps(acc + k);
      for (size_t g = 0; g < kGroupAvx512; ++g)
        a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_loadu_ps(r[g] + k), e[g]));
      _mm512_storeu_ps(acc + k, a);
    }
  }
  for (; j < rows; ++j) {
    const __m512 e = _mm512_set1_ps(emb[j]);
    const float* row = p + j * cols;
    for (size_t k = 0; k < cols; k += 16)
      _mm512_storeu_ps(acc + k, _mm512_add_ps(_mm512_loadu_ps(acc + k),
                                              _mm512_mul_ps(_mm512_loadu_ps(row + k), e)));
  }
}

}  // namespace

std::vector<Kernel> available() {
  __builtin_cpu_init();
  std::vector<Kernel> kernels{Kernel::Scalar};
  if (__builtin_cpu_supports("avx2")) kernels.push_back(Kernel::Avx2);
  // The order Scalar, Avx2, Avx512 makes back() the widest kernel; Avx512 requires only avx512f.
  if (__builtin_cpu_supports("avx512f")) kernels.push_back(Kernel::Avx512);
  return kernels;
}

Kernel best() {
  // Decided on the first call and kept for the rest of the process.
  static const Kernel kBest = available().back();
  return kBest;
}

void accumulate(Kernel kernel, const float* p, const float* emb, size_t rows, size_t cols,
                float* acc) {
  support::require(cols % 16 == 0, "projection column count is not a multiple of 16");
  switch (kernel) {
    case Kernel::Avx512:
      return accumulate_avx512(p, emb, rows, cols, acc);
    case Kernel::Avx2:
      return accumulate_avx2(p, emb, rows, cols, acc);
    case Kernel::Scalar:
      return accumulate_scalar(p, emb, rows, cols, acc);
  }
}

}  // namespace kelvo_hd::project_kernel
