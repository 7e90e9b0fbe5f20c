#pragma once
// LabelMap: label (any 64-bit value) to slot, an open-addressing hash table with linear
// probing. Entries are only added or repointed, never removed (slots are never removed),
// so no tombstones are needed. Storage is calloc'ed: a large reservation costs address
// space, not touched memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace zavmir_vec_core {

class LabelMap {
 public:
  LabelMap() = default;

  // Makes room for `count` entries without rehashing. Throws std::bad_alloc.
  void reserve(std::size_t count);

  std::optional<std::uint64_t> find(std::int64_t label) const;
  // Maps `label` to `slot`, replacing any previous slot. Throws std::bad_alloc.
  void insert_or_assign(std::int64_t label, std::uint64_t slot);
  // The slot of `label`; a label not yet present is first mapped to `new_slot`.
  // `inserted` tells which. Throws std::bad_alloc.
  std::uint64_t find_or_insert(std::int64_t label, std::uint64_t new_slot, bool& inserted);

  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };

  static std::size_t hash(std::int64_t label);
  std::size_t probe(std::int64_t label) const;  // index of `label` or of the free cell
  void rehash(std::size_t capacity);

  std::unique_ptr<std::int64_t[], Free> keys_;
  std::unique_ptr<std::uint64_t[], Free> values_;  // slot + 1; 0 marks a free cell
  std::size_t capacity_ = 0;                       // power of two, or 0
  std::size_t size_ = 0;
};

}  // namespace zavmir_vec_core
