#include "zavmir_graph_core/generators.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <new>

#include "zavmir_graph_core/pcg.h"

namespace zavmir_graph_core {

namespace {

uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return x;
}

// Open-addressing set of unordered pairs {a, b}, a < b < 2^32, keyed (a << 32) | b. Key 0
// marks a free slot: it would be the pair (0, 0), which is never stored. Load stays at or
// below one half.
class PairSet {
 public:
  explicit PairSet(uint64_t expected) {
    uint64_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
  }

  static uint64_t key_of(uint64_t a, uint64_t b) { return (a << 32) | b; }
  uint64_t home_slot(uint64_t key) const { return mix64(key) & mask_; }
  void prefetch(uint64_t slot) const { __builtin_prefetch(&slots_[slot]); }

  // Inserts the key, probing from its home slot; false when it was there already.
  bool insert(uint64_t key, uint64_t slot) {
    uint64_t i = slot;
    while (true) {
      if (slots_[i] == key) return false;
      if (slots_[i] == 0) {
        slots_[i] = key;
        return true;
      }
      i = (i + 1) & mask_;
    }
  }

 private:
  std::vector<uint64_t> slots_;
  uint64_t mask_ = 0;
};

// n <= 2^32 here: a larger n has more pairs than 64 bits count. The draws do not depend on
// which pairs were accepted, so they are made a batch ahead and their set slots prefetched;
// pairs are still accepted strictly in the order drawn, and draws past the m-th acceptance
// are simply dropped.
void draw_edges(uint64_t n, uint64_t m, Pcg64& rng, EdgeLists& out) {
  constexpr int kBatch = 32;
  PairSet accepted(m);
  uint64_t us[kBatch], vs[kBatch], keys[kBatch], slots[kBatch];
  while (out.u.size() < m) {
    for (int i = 0; i < kBatch; ++i) {
      us[i] = rng.below(n);
      vs[i] = rng.below(n);
      keys[i] = PairSet::key_of(std::min(us[i], vs[i]), std::max(us[i], vs[i]));
      slots[i] = accepted.home_slot(keys[i]);
      accepted.prefetch(slots[i]);
    }
    for (int i = 0; i < kBatch && out.u.size() < m; ++i) {
      if (us[i] == vs[i] || !accepted.insert(keys[i], slots[i])) continue;
      out.u.push_back(us[i]);
      out.v.push_back(vs[i]);
    }
  }
}

}  // namespace

GraphResult<EdgeLists> gnm_random_graph(uint64_t n, uint64_t m, uint64_t seed) {
  if (n == 0) {
    return support::err(
        GraphError::invalid_argument("n must be >= 1 (G(n, m) is undefined for n=0)"));
  }
  uint64_t pairs_twice = 0;
  if (__builtin_mul_overflow(n, n - 1, &pairs_twice)) {
    return support::err(
        GraphError::invalid_argument(fmt::format("n={} overflows usize arithmetic", n)));
  }
  const uint64_t max_edges = pairs_twice / 2;
  if (m > max_edges) {
    return support::err(GraphError::invalid_argument(fmt::format(
        "m={} exceeds n*(n-1)/2={} for undirected G(n, m) with n={}", m, max_edges, n)));
  }
  EdgeLists out;
  if (m == 0) return out;
  if (m > out.u.max_size() / 2) throw std::bad_alloc();  // reported as MemoryError
  out.u.reserve(m);
  out.v.reserve(m);
  if (m == max_edges) {
    for (uint64_t u = 0; u < n; ++u) {
      for (uint64_t v = u + 1; v < n; ++v) {
        out.u.push_back(u);
        out.v.push_back(v);
      }
    }
    return out;
  }
  Pcg64 rng = Pcg64::from_seed(seed);
  draw_edges(n, m, rng, out);
  return out;
}

}  // namespace zavmir_graph_core
