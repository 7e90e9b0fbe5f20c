#pragma once
// Top-k selection under the index's total order: distance ascending, equal distances by
// slot ascending (the earlier-added label first), NaN distances after every number.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zavmir_vec_core {

struct Hit {
  std::uint32_t key;  // order_key(distance)
  float distance;
  std::uint64_t slot;
};

// Monotone map of a distance to an unsigned key: -0 and +0 share a key, NaN gets the
// largest one.
inline std::uint32_t order_key(float d) {
  if (d != d) return UINT32_MAX;
  if (d == 0.0f) d = 0.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline bool hit_before(const Hit& a, const Hit& b) {
  return a.key != b.key ? a.key < b.key : a.slot < b.slot;
}

// Keeps the k best hits offered; offers must come in increasing slot order, so an offer
// that only ties the current worst never displaces it.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) {}

  void offer(float distance, std::uint64_t slot) {
    const std::uint32_t key = order_key(distance);
    if (heap_.size() < k_) {
      heap_.push_back({key, distance, slot});
      sift_up(heap_.size() - 1);
    } else if (k_ != 0 && key < heap_[0].key) {
      heap_[0] = {key, distance, slot};
      sift_down(0);
    }
  }

  // The kept hits, best first. Leaves the selector empty.
  std::vector<Hit> take_sorted();

 private:
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);

  std::size_t k_;
  std::vector<Hit> heap_;  // max-heap under hit_before: the worst kept hit at the top
};

// Merges per-chunk lists (each best first) into the k best overall, best first.
std::vector<Hit> merge_top_k(std::vector<std::vector<Hit>>& lists, std::size_t k);

}  // namespace zavmir_vec_core
