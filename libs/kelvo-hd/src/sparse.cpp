/*
 * Sparse codes are spans of 16-bit positions, sorted as needed; every result comes back ascending.
 * bind and unbind take the union or difference of the sorted operands, stopping at kK positions.
 * When fewer than kK remain, pad_sorted fills the gap with positions below kD drawn by a
 * splitmix64 generator seeded from the text of both sorted operands, so equal operands always get
 * the same fill. bundle keeps the kK most frequent positions, permute shifts every position modulo
 * kD, and similarity is the Jaccard index of the two distinct sets.
 */
#include "kelvo_hd/sparse.h"

#include <algorithm>
#include <string>

#include "kelvo_hd/codebook.h"

namespace kelvo_hd::sparse {
namespace {

// p ascending (duplicates kept): p itself for the usual, already sorted codes, otherwise a
// sorted copy kept in `copy`.
Positions ascending(Positions p, Code& copy) {
  // The returned span may point into `copy`, so the caller must keep `copy` alive as long as it
  // uses the result.
  if (std::is_sorted(p.begin(), p.end())) return p;
  copy.assign(p.begin(), p.end());
  std::sort(copy.begin(), copy.end());
  return copy;
}

Code sorted_copy(Positions p) {
  Code v(p.begin(), p.end());
  if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
  return v;
}

// "[3, 5]" for an ascending list; "[]" when empty.
void append_list(std::string& out, Positions sorted) {
  out += '[';
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(sorted[i]);
  }
  out += ']';
}

uint64_t splitmix64_next(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// pad_to_k with the operands already sorted.
Code pad_sorted(Code current, Positions x, Positions y) {
  // The key is the first operand, "|", then the second: x = [3, 5] and y = [] give "[3, 5]|[]".
  // Operand order therefore changes the fill.
  std::string key;
  append_list(key, x);
  key += '|';
  append_list(key, y);
  uint64_t state = codebook::seed_from_str("sparse-pad", key);
  // Candidates are below kD, so a bitmap of kD bits tracks which are present.
  bool present[kD] = {};
  // Positions at or above kD can never equal a candidate, so they need no mark.
  for (uint16_t p : current)
    if (p < kD) present[p] = true;
  while (current.size() < kK) {
    // Only the low bits of each draw are used; already-present candidates are skipped, so every
    // added position is new.
    uint16_t candidate = uint16_t(splitmix64_next(state) & (kD - 1));
    if (present[candidate]) continue;
    present[candidate] = true;
    current.push_back(candidate);
  }
  // If current already had kK or more positions, nothing is added and it is only sorted.
  std::sort(current.begin(), current.end());
  return current;
}

// Merges two ascending lists into their distinct union, stopping after `limit` elements.
Code union_up_to(Positions a, Positions b, size_t limit) {
  // Slots are written by index and then trimmed to the count actually merged.
  Code out(std::max(limit, kK));  // room for pad_sorted as well
  size_t i = 0, j = 0, n = 0;
  while (n < limit) {
    uint16_t v;
    if (i < a.size() && (j == b.size() || a[i] <= b[j])) {
      v = a[i++];
    } else if (j < b.size()) {
      v = b[j++];
    } else {
      break;
    }
    // Equal values arrive next to each other from the merge, so comparing with the last output
    // drops repeats: a = [1, 1, 4] and b = [1, 2] give [1, 2, 4].
    if (n == 0 || out[n - 1] != v) out[n++] = v;
  }
  out.resize(n);
  return out;
}

// The distinct elements of ascending `a` not in ascending `b`, stopping after `limit`.
Code difference_up_to(Positions a, Positions b, size_t limit) {
  Code out;
  out.reserve(kK);  // room for pad_sorted as well
  size_t j = 0;
  for (size_t i = 0; i < a.size() && out.size() < limit; ++i) {
    // Repeats in a are skipped; j only moves forward, so the walk is linear in both inputs.
    if (i > 0 && a[i] == a[i - 1]) continue;
    while (j < b.size() && b[j] < a[i]) ++j;
    if (j < b.size() && b[j] == a[i]) continue;
    out.push_back(a[i]);
  }
  return out;
}

Code distinct(Code sorted) {
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

}  // namespace

Code pad_to_k(Code current, Positions x, Positions y) {
  Code x_copy, y_copy;
  return pad_sorted(std::move(current), ascending(x, x_copy), ascending(y, y_copy));
}

Code bind(Positions a, Positions b) {
  Code a_copy, b_copy;
  const Positions sa = ascending(a, a_copy), sb = ascending(b, b_copy);
  Code u = union_up_to(sa, sb, kK);
  return u.size() == kK ? u : pad_sorted(std::move(u), sa, sb);
}

Code unbind(Positions bound, Positions key) {
  Code bound_copy, key_copy;
  const Positions sb = ascending(bound, bound_copy), sk = ascending(key, key_copy);
  Code rest = difference_up_to(sb, sk, kK);
  return rest.size() == kK ? rest : pad_sorted(std::move(rest), sb, sk);
}

Code bundle_impl(std::span<const Positions> codes) {
  Code all;
  // Repeats within one code each count as a separate occurrence.
  for (Positions c : codes) all.insert(all.end(), c.begin(), c.end());
  std::sort(all.begin(), all.end());
  struct Counted {
    uint64_t count;
    uint16_t position;
  };
  std::vector<Counted> counted;
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    while (j < all.size() && all[j] == all[i]) ++j;
    counted.push_back({uint64_t(j - i), all[i]});
    i = j;
  }
  // With fewer than kK distinct positions, all of them are kept.
  size_t keep = std::min(kK, counted.size());
  std::partial_sort(counted.begin(), counted.begin() + keep, counted.end(),
                    [](const Counted& l, const Counted& r) {
                      // Higher counts come first, with ties going to the smaller position: counts
                      // {7: 3, 2: 3, 9: 1} with keep = 2 choose 2 and 7.
                      return l.count != r.count ? l.count > r.count : l.position < r.position;
                    });
  Code out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(counted[i].position);
  std::sort(out.begin(), out.end());
  return out;
}

Code permute_impl(Positions hv, int64_t shift) {
  // A negative shift wraps through the unsigned cast: shift = -1 gives s = kD - 1, so position 0
  // moves to kD - 1.
  const uint32_t s = uint32_t(uint64_t(shift) & (kD - 1));
  Code out;
  out.reserve(hv.size());
  // Positions at or above kD are masked into range as well; repeats are kept.
  for (uint16_t p : hv) out.push_back(uint16_t((uint32_t(p) + s) & (kD - 1)));
  std::sort(out.begin(), out.end());
  return out;
}

double similarity(Positions a, Positions b) {
  // Repeats are removed, so the index compares sets.
  Code sa = distinct(sorted_copy(a)), sb = distinct(sorted_copy(b));
  size_t common = 0;
  for (size_t i = 0, j = 0; i < sa.size() && j < sb.size();) {
    if (sa[i] < sb[j]) {
      ++i;
    } else if (sb[j] < sa[i]) {
      ++j;
    } else {
      ++common, ++i, ++j;
    }
  }
  size_t united = sa.size() + sb.size() - common;
  // Two empty codes give 0.0 rather than dividing by zero.
  return united == 0 ? 0.0 : double(common) / double(united);
}

}  // namespace kelvo_hd::sparse
