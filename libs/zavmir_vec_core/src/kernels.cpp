/*
 * Chooses the block kernels once, on first use, by CPU feature: AVX-512, then AVX2, then SSE2. The
 * public entry points forward to the chosen set, and AVX2 and SSE2 both use the portable store and
 * load. A block holds component j of lane l at j * kLanes + l. The scalar normalise and the
 * portable store both sum squares in component order, so the same row gets the same result from
 * either.
 */
#include "zavmir_vec_core/kernels.h"

#include <cmath>

#include "zavmir_vec_core/blocks.h"
#include "zavmir_vec_core/kernels_isa.h"

// Built with -ffp-contract=off: a multiply followed by an add must stay two roundings.

namespace zavmir_vec_core::kernels {
namespace {

struct Dispatch {
  BlockDistancesFn block_distances;
  StoreIntoBlockFn store_into_block;
  LoadFromBlockFn load_from_block;
  const char* isa;
};

Dispatch choose() {
  if (cpu_has_avx512()) {
    return {block_distances_avx512, store_into_block_avx512, load_from_block_avx512, "avx512"};
  }
  if (cpu_has_avx2()) {
    return {block_distances_avx2, store_into_block_portable, load_from_block_portable, "avx2"};
  }
  return {block_distances_sse2, store_into_block_portable, load_from_block_portable, "sse2"};
}

// A function-local static is initialised once, and thread-safely, on the first call.
const Dispatch& dispatch() {
  static const Dispatch d = choose();
  return d;
}

}  // namespace

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
bool cpu_has_avx512() { return __builtin_cpu_supports("avx512f"); }

// A zero vector, or a sum that is NaN, fails s > 0 and yields all zeros. out_stride spaces the
// outputs, so a result can be written with gaps between components.
void normalise(const float* x, std::size_t dim, float* out, std::size_t out_stride) {
  float s = 0.0f;
  for (std::size_t i = 0; i < dim; ++i) s = s + x[i] * x[i];
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (std::size_t i = 0; i < dim; ++i) out[i * out_stride] = x[i] / norm;
  } else {
    for (std::size_t i = 0; i < dim; ++i) out[i * out_stride] = 0.0f;
  }
}

void store_into_block_portable(const float* const* rows, std::size_t dim, float* block,
                               bool normalise) {
  // Pass 1 copies the raw components into their lanes and sums the squares per lane;
  // pass 2 divides in place. Lanes without a row are never written.
  float s[kLanes] = {};
  for (std::size_t j = 0; j < dim; ++j) {
    float* col = block + j * kLanes;
    for (std::size_t l = 0; l < kLanes; ++l) {
      if (!rows[l]) continue;
      const float x = rows[l][j];
      col[l] = x;
      s[l] = s[l] + x * x;
    }
  }
  if (!normalise) return;
  float norm[kLanes];
  bool valid[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    // Lanes whose sum of squares is zero or NaN become zeros; the norm of 1.0 given to them is
    // never used.
    valid[l] = s[l] > 0.0f;
    norm[l] = valid[l] ? std::sqrt(s[l]) : 1.0f;
  }
  for (std::size_t j = 0; j < dim; ++j) {
    float* col = block + j * kLanes;
    for (std::size_t l = 0; l < kLanes; ++l) {
      if (!rows[l]) continue;
      col[l] = valid[l] ? col[l] / norm[l] : 0.0f;
    }
  }
}

// Performs the inverse of the portable store without normalising: lane l is copied back into row
// l, and null rows are skipped.
void load_from_block_portable(const float* block, std::size_t dim, float* const* rows) {
  for (std::size_t l = 0; l < kLanes; ++l) {
    if (!rows[l]) continue;
    for (std::size_t j = 0; j < dim; ++j) rows[l][j] = block[j * kLanes + l];
  }
}

void block_distances(const float* blocks, std::size_t block_count, std::size_t dim,
                     const float* query, float* out) {
  dispatch().block_distances(blocks, block_count, dim, query, out);
}

void store_into_block(const float* const* rows, std::size_t dim, float* block, bool normalise) {
  dispatch().store_into_block(rows, dim, block, normalise);
}

void load_from_block(const float* block, std::size_t dim, float* const* rows) {
  dispatch().load_from_block(block, dim, rows);
}

const char* active_isa() { return dispatch().isa; }

}  // namespace zavmir_vec_core::kernels
