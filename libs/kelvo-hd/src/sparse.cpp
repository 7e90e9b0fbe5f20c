#include "kelvo_hd/sparse.h"

#include <algorithm>
#include <string>

#include "kelvo_hd/codebook.h"

namespace kelvo_hd::sparse {
namespace {

Code sorted_distinct(Code out) {
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// "[3, 5]" for the sorted copy of p; "[]" when empty.
void append_sorted_list(std::string& out, Positions p) {
  Code sorted(p.begin(), p.end());
  std::sort(sorted.begin(), sorted.end());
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

Code first_k_or_padded(Code current, Positions x, Positions y) {
  if (current.size() >= kK) {
    current.resize(kK);
    return current;
  }
  return pad_to_k(std::move(current), x, y);
}

}  // namespace

Code pad_to_k(Code current, Positions x, Positions y) {
  std::string key;
  append_sorted_list(key, x);
  key += '|';
  append_sorted_list(key, y);
  uint64_t state = codebook::seed_from_str("sparse-pad", key);
  // Candidates are below kD, so a bitmap of kD bits tracks which are present.
  bool present[kD] = {};
  for (uint16_t p : current)
    if (p < kD) present[p] = true;
  while (current.size() < kK) {
    uint16_t candidate = uint16_t(splitmix64_next(state) & (kD - 1));
    if (present[candidate]) continue;
    present[candidate] = true;
    current.push_back(candidate);
  }
  std::sort(current.begin(), current.end());
  return current;
}

Code bind(Positions a, Positions b) {
  Code all;
  all.reserve(a.size() + b.size());
  all.insert(all.end(), a.begin(), a.end());
  all.insert(all.end(), b.begin(), b.end());
  return first_k_or_padded(sorted_distinct(std::move(all)), a, b);
}

Code unbind(Positions bound, Positions key) {
  Code rest = sorted_distinct(Code(bound.begin(), bound.end()));
  Code removed = sorted_distinct(Code(key.begin(), key.end()));
  Code remainder;
  remainder.reserve(rest.size());
  std::set_difference(rest.begin(), rest.end(), removed.begin(), removed.end(),
                      std::back_inserter(remainder));
  return first_k_or_padded(std::move(remainder), bound, key);
}

Code bundle_impl(std::span<const Positions> codes) {
  Code all;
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
  size_t keep = std::min(kK, counted.size());
  std::partial_sort(counted.begin(), counted.begin() + keep, counted.end(),
                    [](const Counted& l, const Counted& r) {
                      return l.count != r.count ? l.count > r.count : l.position < r.position;
                    });
  Code out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(counted[i].position);
  std::sort(out.begin(), out.end());
  return out;
}

Code permute_impl(Positions hv, int64_t shift) {
  const uint32_t s = uint32_t(uint64_t(shift) & (kD - 1));
  Code out;
  out.reserve(hv.size());
  for (uint16_t p : hv) out.push_back(uint16_t((uint32_t(p) + s) & (kD - 1)));
  std::sort(out.begin(), out.end());
  return out;
}

double similarity(Positions a, Positions b) {
  Code sa = sorted_distinct(Code(a.begin(), a.end()));
  Code sb = sorted_distinct(Code(b.begin(), b.end()));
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
  return united == 0 ? 0.0 : double(common) / double(united);
}

}  // namespace kelvo_hd::sparse
