/*
 * Keeps TopK's heap with the worst kept hit at index 0, so a better offer replaces it and sinks.
 * take_sorted hands the hits out best first. merge_top_k joins per-chunk lists and partially sorts
 * the first k, using the same hit_before order.
 */
#include "zavmir_vec_core/top_k.h"

#include <algorithm>
#include <utility>

namespace zavmir_vec_core {

void TopK::sift_up(std::size_t i) {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    // Stops once the parent ranks before the child, because a worse hit must stay nearer the top.
    if (!hit_before(heap_[parent], heap_[i])) break;
    std::swap(heap_[parent], heap_[i]);
    i = parent;
  }
}

void TopK::sift_down(std::size_t i) {
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t worst = i;
    const std::size_t l = 2 * i + 1, r = l + 1;
    if (l < n && hit_before(heap_[worst], heap_[l])) worst = l;
    if (r < n && hit_before(heap_[worst], heap_[r])) worst = r;
    if (worst == i) return;
    std::swap(heap_[i], heap_[worst]);
    i = worst;
  }
}

std::vector<Hit> TopK::take_sorted() {
  std::vector<Hit> out = std::move(heap_);
  heap_.clear();
  std::sort(out.begin(), out.end(), hit_before);
  return out;
}

std::vector<Hit> merge_top_k(std::vector<std::vector<Hit>>& lists, std::size_t k) {
  std::size_t total = 0;
  for (const auto& l : lists) total += l.size();
  std::vector<Hit> all;
  all.reserve(total);
  for (auto& l : lists) all.insert(all.end(), l.begin(), l.end());
  // A k larger than the hit count clamps to all hits, and a k of 0 gives an empty result.
  const std::size_t m = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(m), all.end(),
                    hit_before);
  all.resize(m);
  return all;
}

}  // namespace zavmir_vec_core
