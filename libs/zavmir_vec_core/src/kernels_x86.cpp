// SIMD variants of the kernels (see kernels.h). Each is compiled for its own instruction
// set through a target attribute and only called after a CPU check. Built with
// -ffp-contract=off: the intrinsics' multiply and add must not fuse into an FMA.

#include <immintrin.h>

// GCC 12's AVX-512 headers seed unused result lanes with an intentionally undefined value,
// which the uninitialized-value warnings report inside every inlined shuffle; they are spurious.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "zavmir_vec_core/blocks.h"
#include "zavmir_vec_core/kernels_isa.h"

namespace zavmir_vec_core::kernels {

static_assert(kLanes == 16, "the SIMD kernels assume 16-slot blocks");

// ---- SSE2: one block (four registers of four lanes) at a time.

void block_distances_sse2(const float* blocks, std::size_t block_count, std::size_t dim,
                          const float* query, float* out) {
  const __m128 one = _mm_set1_ps(1.0f);
  for (std::size_t b = 0; b < block_count; ++b) {
    const float* p = blocks + b * dim * kLanes;
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t j = 0; j < dim; ++j, p += kLanes) {
      const __m128 q = _mm_set1_ps(query[j]);
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(p), q));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(p + 4), q));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_load_ps(p + 8), q));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_load_ps(p + 12), q));
    }
    float* o = out + b * kLanes;
    _mm_storeu_ps(o, _mm_sub_ps(one, a0));
    _mm_storeu_ps(o + 4, _mm_sub_ps(one, a1));
    _mm_storeu_ps(o + 8, _mm_sub_ps(one, a2));
    _mm_storeu_ps(o + 12, _mm_sub_ps(one, a3));
  }
}

// ---- AVX2: two blocks (four registers of eight lanes) at a time.

__attribute__((target("avx2"))) void block_distances_avx2(const float* blocks,
                                                          std::size_t block_count, std::size_t dim,
                                                          const float* query, float* out) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const std::size_t stride = dim * kLanes;
  std::size_t b = 0;
  for (; b + 2 <= block_count; b += 2) {
    const float* p = blocks + b * stride;
    const float* r = p + stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t j = 0; j < dim; ++j, p += kLanes, r += kLanes) {
      const __m256 q = _mm256_broadcast_ss(query + j);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_load_ps(p), q));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_load_ps(p + 8), q));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_load_ps(r), q));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_load_ps(r + 8), q));
    }
    float* o = out + b * kLanes;
    _mm256_storeu_ps(o, _mm256_sub_ps(one, a0));
    _mm256_storeu_ps(o + 8, _mm256_sub_ps(one, a1));
    _mm256_storeu_ps(o + 16, _mm256_sub_ps(one, a2));
    _mm256_storeu_ps(o + 24, _mm256_sub_ps(one, a3));
  }
  for (; b < block_count; ++b) {
    const float* p = blocks + b * stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0;
    for (std::size_t j = 0; j < dim; ++j, p += kLanes) {
      const __m256 q = _mm256_broadcast_ss(query + j);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_load_ps(p), q));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_load_ps(p + 8), q));
    }
    float* o = out + b * kLanes;
    _mm256_storeu_ps(o, _mm256_sub_ps(one, a0));
    _mm256_storeu_ps(o + 8, _mm256_sub_ps(one, a1));
  }
}

// ---- AVX-512: four blocks (one register each) at a time, four independent sums.

__attribute__((target("avx512f"))) void block_distances_avx512(const float* blocks,
                                                               std::size_t block_count,
                                                               std::size_t dim, const float* query,
                                                               float* out) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const std::size_t stride = dim * kLanes;
  std::size_t b = 0;
  for (; b + 4 <= block_count; b += 4) {
    const float* p0 = blocks + b * stride;
    const float* p1 = p0 + stride;
    const float* p2 = p1 + stride;
    const float* p3 = p2 + stride;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t j = 0; j < dim; ++j) {
      const __m512 q = _mm512_set1_ps(query[j]);
      const std::size_t o = j * kLanes;
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_load_ps(p0 + o), q));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(_mm512_load_ps(p1 + o), q));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(_mm512_load_ps(p2 + o), q));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(_mm512_load_ps(p3 + o), q));
    }
    float* o = out + b * kLanes;
    _mm512_storeu_ps(o, _mm512_sub_ps(one, a0));
    _mm512_storeu_ps(o + 16, _mm512_sub_ps(one, a1));
    _mm512_storeu_ps(o + 32, _mm512_sub_ps(one, a2));
    _mm512_storeu_ps(o + 48, _mm512_sub_ps(one, a3));
  }
  for (; b < block_count; ++b) {
    const float* p = blocks + b * stride;
    __m512 a = _mm512_setzero_ps();
    for (std::size_t j = 0; j < dim; ++j) {
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_load_ps(p + j * kLanes), _mm512_set1_ps(query[j])));
    }
    _mm512_storeu_ps(out + b * kLanes, _mm512_sub_ps(one, a));
  }
}

namespace {

// In-register transpose of a 16 x 16 tile: on return r[i] holds what was column i.
__attribute__((target("avx512f"))) inline void transpose16(__m512 r[16]) {
  __m512 t[16], u[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    u[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
    u[i + 1] =
        _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
    u[i + 2] = _mm512_castpd_ps(
        _mm512_unpacklo_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
    u[i + 3] = _mm512_castpd_ps(
        _mm512_unpackhi_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
  }
  // u[4g + c] now holds, in 128-bit lane k, column 4k + c of rows 4g .. 4g + 3.
  for (int c = 0; c < 4; ++c) {
    t[c] = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
    t[4 + c] = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xdd);
    t[8 + c] = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
    t[12 + c] = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xdd);
  }
  for (int c = 0; c < 8; ++c) {
    r[c] = _mm512_shuffle_f32x4(t[c], t[8 + c], 0x88);
    r[8 + c] = _mm512_shuffle_f32x4(t[c], t[8 + c], 0xdd);
  }
}

}  // namespace

__attribute__((target("avx512f"))) void store_into_block_avx512(const float* const* rows,
                                                                std::size_t dim, float* block,
                                                                bool normalise) {
  __mmask16 lanes = 0;
  for (std::size_t l = 0; l < kLanes; ++l)
    if (rows[l]) lanes = static_cast<__mmask16>(lanes | (1u << l));
  // Pass 1: transpose 16-column tiles of the rows into their lanes, summing squares.
  __m512 s = _mm512_setzero_ps();
  for (std::size_t j0 = 0; j0 < dim; j0 += 16) {
    const std::size_t cols = dim - j0 < 16 ? dim - j0 : 16;
    const __mmask16 colmask = static_cast<__mmask16>((1u << cols) - 1);
    __m512 r[16];
    for (std::size_t l = 0; l < kLanes; ++l)
      r[l] = rows[l] ? _mm512_maskz_loadu_ps(colmask, rows[l] + j0) : _mm512_setzero_ps();
    transpose16(r);
    for (std::size_t c = 0; c < cols; ++c) {
      s = _mm512_add_ps(s, _mm512_mul_ps(r[c], r[c]));
      _mm512_mask_store_ps(block + (j0 + c) * kLanes, lanes, r[c]);
    }
  }
  if (!normalise) return;
  // Pass 2: divide by the norm where the sum is positive, zero elsewhere (zero or NaN).
  const __mmask16 valid = _mm512_cmp_ps_mask(s, _mm512_setzero_ps(), _CMP_GT_OQ);
  const __m512 norm = _mm512_sqrt_ps(s);
  for (std::size_t j = 0; j < dim; ++j) {
    float* col = block + j * kLanes;
    const __m512 y = _mm512_maskz_div_ps(valid, _mm512_load_ps(col), norm);
    _mm512_mask_store_ps(col, lanes, y);
  }
}

__attribute__((target("avx512f"))) void load_from_block_avx512(const float* block, std::size_t dim,
                                                               float* const* rows) {
  for (std::size_t j0 = 0; j0 < dim; j0 += 16) {
    const std::size_t cols = dim - j0 < 16 ? dim - j0 : 16;
    const __mmask16 colmask = static_cast<__mmask16>((1u << cols) - 1);
    __m512 r[16];
    for (std::size_t c = 0; c < 16; ++c)
      r[c] = c < cols ? _mm512_load_ps(block + (j0 + c) * kLanes) : _mm512_setzero_ps();
    transpose16(r);
    for (std::size_t l = 0; l < kLanes; ++l)
      if (rows[l]) _mm512_mask_storeu_ps(rows[l] + j0, colmask, r[l]);
  }
}

}  // namespace zavmir_vec_core::kernels
