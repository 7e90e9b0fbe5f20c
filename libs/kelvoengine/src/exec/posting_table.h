#pragma once
// PostingTable: an immutable map from text keys to runs of 64-bit values (posting lists),
// laid out flat: every key's bytes in one arena, every value in one array, an offset array
// for each, and an open-addressing slot array (load at most one half) that finds a key with
// one hash and, almost always, one key comparison. Entries keep the order in which they were
// added. Two builders fill it in one pass: PostingTable::Builder from entries that arrive
// whole (the sidecar decoder), PostingGrouper from (key, value) pairs that arrive one by one
// (the index builds of a table scan).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvoengine::exec {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Open-addressing slots over entries numbered from 0; each slot holds the upper half of the
// key's hash and the entry number + 1 (0 marks a free slot). The keys live with the caller,
// who passes key_at(entry).
class KeySlots {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Room for `entries` at a load of at most one half; drops every slot.
  void reset(std::size_t entries);
  std::size_t capacity() const { return slots_.size(); }

  template <class KeyAt>
  std::uint32_t find(std::string_view key, std::uint64_t hash, const KeyAt& key_at) const {
    if (slots_.empty()) return kNone;
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint64_t pos = hash & mask;; pos = (pos + 1) & mask) {
      const std::uint64_t s = slots_[pos];
      if (s == 0) return kNone;
      const auto entry = static_cast<std::uint32_t>(s) - 1;
      if ((s >> 32) == (hash >> 32) && key_at(entry) == key) return entry;
    }
  }
  // Puts `entry` under its key unless an equal key is there; returns that key's entry, or
  // kNone when `entry` was placed. The caller keeps the load at most one half.
  template <class KeyAt>
  std::uint32_t insert(std::uint32_t entry, std::uint64_t hash, const KeyAt& key_at) {
    const std::uint64_t mask = slots_.size() - 1;
    const std::string_view key = key_at(entry);
    for (std::uint64_t pos = hash & mask;; pos = (pos + 1) & mask) {
      const std::uint64_t s = slots_[pos];
      if (s == 0) {
        slots_[pos] = (hash & 0xFFFFFFFF00000000ULL) | (std::uint64_t{entry} + 1);
        return kNone;
      }
      const auto other = static_cast<std::uint32_t>(s) - 1;
      if ((s >> 32) == (hash >> 32) && key_at(other) == key) return other;
    }
  }
  void prefetch(std::uint64_t hash) const {
    __builtin_prefetch(slots_.data() + (hash & (slots_.size() - 1)));
  }

 private:
  std::vector<std::uint64_t> slots_;
};

class PostingTable {
 public:
  class Builder;

  // The values under key; empty when the key is absent.
  std::span<const std::int64_t> find(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t size() const { return key_start_.empty() ? 0 : key_start_.size() - 1; }
  // Entry i, in the order of adding.
  std::string_view key(std::size_t i) const {
    return std::string_view(keys_.data() + key_start_[i], key_start_[i + 1] - key_start_[i]);
  }
  std::span<const std::int64_t> values(std::size_t i) const {
    return std::span(values_.data() + value_start_[i], value_start_[i + 1] - value_start_[i]);
  }

 private:
  friend class PostingGrouper;
  // Indexes the entries; false when two share a key or there are too many to number.
  bool index();

  std::string keys_;
  std::vector<std::uint64_t> key_start_;    // size() + 1 starts, the last one the end
  std::vector<std::uint64_t> value_start_;  // likewise
  std::vector<std::int64_t> values_;
  KeySlots slots_;
};

// Entries arriving whole, in order: begin(key), then that key's values.
class PostingTable::Builder {
 public:
  void reserve(std::size_t entries, std::size_t values) {
    table_.key_start_.reserve(entries + 1);
    table_.value_start_.reserve(entries + 1);
    table_.values_.reserve(values);
  }
  void begin(std::string_view key) {
    table_.key_start_.push_back(table_.keys_.size());
    table_.value_start_.push_back(table_.values_.size());
    table_.keys_.append(key);
  }
  void add(std::int64_t value) { table_.values_.push_back(value); }
  // Room for n more values of the current entry, to be filled in place.
  std::span<std::int64_t> extend(std::size_t n) {
    const std::size_t at = table_.values_.size();
    table_.values_.resize(at + n);
    return std::span(table_.values_.data() + at, n);
  }
  std::size_t size() const { return table_.key_start_.size(); }
  // The indexed table; nullopt when two entries share a key.
  std::optional<PostingTable> finish() &&;

 private:
  PostingTable table_;
};

// (key, value) pairs arriving one by one: each key's values in arrival order, keys in
// order of first arrival. With keep_last, a key holds only its latest value.
class PostingGrouper {
 public:
  explicit PostingGrouper(bool keep_last = false) : keep_last_(keep_last) {}
  void add(std::string_view key, std::int64_t value);
  PostingTable finish() &&;

 private:
  std::uint32_t entry_of(std::string_view key);

  bool keep_last_;
  std::string keys_;
  std::vector<std::uint64_t> key_start_{0};
  KeySlots slots_;
  // Per pair (or per entry with keep_last): entry and value.
  std::vector<std::uint32_t> pair_entry_;
  std::vector<std::int64_t> pair_value_;
};

}  // namespace kelvoengine::exec
