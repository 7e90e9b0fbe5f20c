/*
 * Maps 64-bit labels to slots with an open-addressing table whose capacity is a power of two kept
 * at least twice the entry count. Each value cell stores slot + 1, so a zero cell from calloc
 * means free and no separate occupancy array is needed. Lookups and inserts go through probe,
 * which walks linearly from the hashed cell to the label or the first free cell. Before that walk,
 * inserts grow the table through rehash.
 */
#include "zavmir_vec_core/label_map.h"

#include <new>

namespace zavmir_vec_core {
namespace {

// Keeps the load factor at or below one half.
std::size_t capacity_for(std::size_t count) {
  // Example: count 9 fails 16 / 2 >= 9 and ends at 32; count 8 stays at 16.
  std::size_t cap = 16;
  while (cap / 2 < count) {
    // Throwing before the shift stops cap from overflowing and keeps the result a power of two.
    if (cap > (SIZE_MAX >> 2)) throw std::bad_alloc();
    cap <<= 1;
  }
  return cap;
}

template <class T>
T* zeroed(std::size_t n) {
  void* p = std::calloc(n, sizeof(T));
  if (!p) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace

std::size_t LabelMap::hash(std::int64_t label) {
  // splitmix64 finaliser: sequential labels spread over the whole table.
  std::uint64_t x = static_cast<std::uint64_t>(label);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<std::size_t>(x);
}

std::size_t LabelMap::probe(std::int64_t label) const {
  // Needs capacity_ > 0. Because the load is at most one half, a free cell always exists, so the
  // loop ends.
  const std::size_t mask = capacity_ - 1;
  std::size_t i = hash(label) & mask;
  while (values_[i] != 0 && keys_[i] != label) i = (i + 1) & mask;
  return i;
}

void LabelMap::reserve(std::size_t count) {
  const std::size_t cap = capacity_for(count);
  if (cap > capacity_) rehash(cap);
}

std::optional<std::uint64_t> LabelMap::find(std::int64_t label) const {
  if (capacity_ == 0) return std::nullopt;
  const std::size_t i = probe(label);
  if (values_[i] == 0) return std::nullopt;
  return values_[i] - 1;
}

void LabelMap::insert_or_assign(std::int64_t label, std::uint64_t slot) {
  // Growth comes before probe because rehash moves every cell. Example: size 8 at capacity 16
  // gives 9 > 8, so rehash(32).
  if (capacity_ == 0 || (size_ + 1) > capacity_ / 2) rehash(capacity_for(size_ + 1));
  const std::size_t i = probe(label);
  if (values_[i] == 0) {
    keys_[i] = label;
    ++size_;
  }
  values_[i] = slot + 1;
}

std::uint64_t LabelMap::find_or_insert(std::int64_t label, std::uint64_t new_slot, bool& inserted) {
  // Grows even when the label is already present; the probe result then points at the existing
  // cell.
  if (capacity_ == 0 || (size_ + 1) > capacity_ / 2) rehash(capacity_for(size_ + 1));
  const std::size_t i = probe(label);
  inserted = values_[i] == 0;
  if (inserted) {
    keys_[i] = label;
    values_[i] = new_slot + 1;
    ++size_;
  }
  return values_[i] - 1;
}

void LabelMap::rehash(std::size_t capacity) {
  // Both arrays are allocated before any member changes, so a bad_alloc leaves the map untouched.
  std::unique_ptr<std::int64_t[], Free> keys(zeroed<std::int64_t>(capacity));
  std::unique_ptr<std::uint64_t[], Free> values(zeroed<std::uint64_t>(capacity));
  const std::size_t mask = capacity - 1;
  // Keys are already unique, so each entry takes the first free cell without a key compare. With
  // capacity_ 0 the loop never reads the null arrays.
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (values_[i] == 0) continue;
    std::size_t j = hash(keys_[i]) & mask;
    while (values[j] != 0) j = (j + 1) & mask;
    keys[j] = keys_[i];
    values[j] = values_[i];
  }
  keys_ = std::move(keys);
  values_ = std::move(values);
  capacity_ = capacity;
}

}  // namespace zavmir_vec_core
