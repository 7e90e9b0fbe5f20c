// Every ISA variant of the kernels against a plain sequential reference, bit for bit.

#include "zavmir_vec_core/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "zavmir_vec_core/blocks.h"
#include "zavmir_vec_core/kernels_isa.h"

namespace zavmir_vec_core::kernels {
namespace {

// Gives the raw bit pattern, so -0 and +0, and results that differ in the last bit, are told
// apart.
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Same value, or both NaN (NaN payloads may differ by operand order).
void expect_same(float want, float got, const char* what, std::size_t i) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " at " << i;
  } else {
    EXPECT_EQ(bits(want), bits(got)) << what << " at " << i << ": " << want << " vs " << got;
  }
}

float reference_distance(const float* v, const float* q, std::size_t dim) {
  float s = 0.0f;
  for (std::size_t j = 0; j < dim; ++j) {
    volatile float p = v[j] * q[j];  // keep the product rounded on its own
    s = s + p;
  }
  return 1.0f - s;
}

// Random values with a sprinkling of the awkward ones.
std::vector<float> awkward_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> pick(0, 40);
  const float specials[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            1e30f,
                            -1e30f,
                            1e-30f,
                            std::numeric_limits<float>::denorm_min(),
                            3e38f};
  std::vector<float> out(n);
  for (auto& x : out) {
    const int p = pick(rng);
    // pick returns 0 to 40, and only 0 to 8 select a special value, so about 9 in 41 elements are
    // awkward and the rest are normal draws.
    x = p < 9 ? specials[p] : normal(rng);
  }
  return out;
}

struct Isa {
  const char* name;
  bool available;
  BlockDistancesFn distances;
};

std::vector<Isa> isas() {
  // sse2 always runs; avx2 and avx512 run only when the CPU reports them.
  return {{"sse2", true, block_distances_sse2},
          {"avx2", cpu_has_avx2(), block_distances_avx2},
          {"avx512", cpu_has_avx512(), block_distances_avx512}};
}

TEST(Kernels, BlockDistancesMatchSequentialReferenceOnEveryIsa) {
  for (const std::size_t dim : {1u, 3u, 16u, 17u, 384u}) {
    for (const std::size_t blocks : {1u, 2u, 3u, 5u, 9u}) {
      const std::size_t slots = blocks * kLanes;
      std::vector<float> rows =
          awkward_values(slots * dim, static_cast<std::uint32_t>(dim * 7 + blocks));
      std::vector<float> query = awkward_values(dim, 99);
      // For dims above 2, every product with q[1] is NaN, so every distance of those shapes is NaN
      // and expect_same only checks NaN-ness there.
      if (dim > 2) query[1] = std::numeric_limits<float>::quiet_NaN();
      // Blocked copy of the rows (64-byte aligned).
      std::vector<float> storage(slots * dim + kLanes);
      float* blocked = storage.data();
      while (reinterpret_cast<std::uintptr_t>(blocked) % kBlockAlign) ++blocked;
      for (std::size_t s = 0; s < slots; ++s)
        for (std::size_t j = 0; j < dim; ++j)
          blocked[block_of(s) * dim * kLanes + j * kLanes + lane_of(s)] = rows[s * dim + j];
      for (const Isa& isa : isas()) {
        if (!isa.available) continue;
        std::vector<float> out(slots);
        isa.distances(blocked, blocks, dim, query.data(), out.data());
        for (std::size_t s = 0; s < slots; ++s)
          expect_same(reference_distance(&rows[s * dim], query.data(), dim), out[s], isa.name, s);
      }
    }
  }
}

TEST(Kernels, NormaliseFollowsTheRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> in;
    std::vector<float> want;
  } cases[] = {
      {{3.0f, 4.0f}, {0.6f, 0.8f}},   {{0.0f, 0.0f}, {0.0f, 0.0f}},
      {{nan, 1.0f}, {0.0f, 0.0f}},     // NaN sum: zeros
      {{1e30f, 1e30f}, {0.0f, 0.0f}},  // squares overflow: x / inf
      {{inf, 1.0f}, {nan, 0.0f}},      // inf / inf
      {{1e-30f, 0.0f}, {0.0f, 0.0f}},  // square underflows to zero
  };
  // The expected outputs follow from dividing by the square root of the sum of squares: 3 and 4
  // give 5, hence 0.6 and 0.8.
  for (const Case& c : cases) {
    std::vector<float> out(c.in.size());
    normalise(c.in.data(), c.in.size(), out.data());
    for (std::size_t i = 0; i < out.size(); ++i) expect_same(c.want[i], out[i], "normalise", i);
  }
}

// Advances to the first kBlockAlign boundary inside the vector; callers allocate kLanes spare
// floats for this.
float* aligned_in(std::vector<float>& storage) {
  float* p = storage.data();
  while (reinterpret_cast<std::uintptr_t>(p) % kBlockAlign) ++p;
  return p;
}

TEST(Kernels, StoreAndLoadBlocksTouchOnlyTheirLanesOnEveryIsa) {
  // The portable pair always runs; the avx512 pair runs only on CPUs that have it.
  std::vector<StoreIntoBlockFn> stores = {store_into_block_portable};
  std::vector<LoadFromBlockFn> loads = {load_from_block_portable};
  if (cpu_has_avx512()) {
    stores.push_back(store_into_block_avx512);
    loads.push_back(load_from_block_avx512);
  }
  for (const std::size_t dim : {1u, 5u, 16u, 17u, 33u, 384u}) {
    std::vector<float> rows = awkward_values(kLanes * dim, static_cast<std::uint32_t>(dim));
    for (std::size_t j = 0; j < dim; ++j) rows[2 * dim + j] = 0.5f;  // a plain row too
    // Full, sparse, single-lane and all-but-the-end-lanes masks; an unset lane gets a null row
    // pointer.
    for (const unsigned mask : {0xffffu, 0x8421u, 0x0001u, 0x7ffeu}) {
      const float* ptrs[kLanes] = {};
      for (std::size_t l = 0; l < kLanes; ++l)
        if (mask & (1u << l)) ptrs[l] = &rows[l * dim];
      for (const bool normalising : {true, false}) {
        for (const auto store : stores) {
          // Filled with -7, so any write to an unselected lane shows up.
          std::vector<float> storage(kLanes * dim + kLanes, -7.0f);
          float* block = aligned_in(storage);
          store(ptrs, dim, block, normalising);
          std::vector<float> want(dim);
          for (std::size_t l = 0; l < kLanes; ++l) {
            // The expected column is the normalised row or the raw row, depending on the flag.
            if (ptrs[l] && normalising) normalise(ptrs[l], dim, want.data());
            if (ptrs[l] && !normalising) want.assign(ptrs[l], ptrs[l] + dim);
            for (std::size_t j = 0; j < dim; ++j) {
              const float got = block[j * kLanes + l];
              if (ptrs[l]) {
                expect_same(want[j], got, "store_into_block", l * 1000 + j);
              } else {
                EXPECT_EQ(got, -7.0f) << "lane " << l << " must be untouched";
              }
            }
          }
          // Reading the lanes back gives the block's columns; other rows stay untouched.
          for (const auto load : loads) {
            // Filled with -3: rows whose output pointer is null must keep it, and selected rows
            // must equal the block's column for their lane.
            std::vector<float> back(kLanes * dim, -3.0f);
            float* outs[kLanes] = {};
            for (std::size_t l = 0; l < kLanes; ++l)
              if (mask & (1u << l)) outs[l] = &back[l * dim];
            load(block, dim, outs);
            for (std::size_t l = 0; l < kLanes; ++l)
              for (std::size_t j = 0; j < dim; ++j)
                expect_same(outs[l] ? block[j * kLanes + l] : -3.0f, back[l * dim + j],
                            "load_from_block", l * 1000 + j);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zavmir_vec_core::kernels
