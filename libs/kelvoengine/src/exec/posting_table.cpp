#include "kelvoengine/exec/posting_table.h"

#include <bit>
#include <cstring>

namespace kelvoengine::exec {

namespace {

// A fast hash for short keys: eight bytes at a time through a multiply-xor mix, then the
// 64-bit finaliser of MurmurHash3 so that both the low bits (the slot) and the high bits
// (the slot's tag) depend on every byte.
std::uint64_t hash_key(std::string_view key) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  std::size_t n = key.size();
  std::uint64_t h = n * kMul;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

// Slots are probed this many entries ahead of their insertion, so that their cache lines
// arrive while earlier entries are placed.
constexpr std::size_t kPrefetchAhead = 16;

}  // namespace

void KeySlots::reset(std::size_t entries) {
  slots_.assign(std::bit_ceil(std::max<std::size_t>(8, entries * 2)), 0);
}

std::span<const std::int64_t> PostingTable::find(std::string_view key) const {
  const std::uint32_t entry =
      slots_.find(key, hash_key(key), [this](std::uint32_t i) { return this->key(i); });
  if (entry == KeySlots::kNone) return {};
  return values(entry);
}

bool PostingTable::contains(std::string_view key) const {
  return slots_.find(key, hash_key(key), [this](std::uint32_t i) { return this->key(i); }) !=
         KeySlots::kNone;
}

bool PostingTable::index() {
  const std::size_t n = size();
  if (n >= KeySlots::kNone) return false;
  slots_.reset(n);
  // A ring of the hashes of the next kPrefetchAhead entries, whose slots are in flight.
  std::uint64_t ring[kPrefetchAhead];
  for (std::size_t i = 0; i < n && i < kPrefetchAhead; ++i) {
    ring[i] = hash_key(key(i));
    slots_.prefetch(ring[i]);
  }
  const auto key_at = [this](std::uint32_t i) { return key(i); };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t hash = ring[i % kPrefetchAhead];
    if (i + kPrefetchAhead < n) {
      ring[i % kPrefetchAhead] = hash_key(key(i + kPrefetchAhead));
      slots_.prefetch(ring[i % kPrefetchAhead]);
    }
    if (slots_.insert(static_cast<std::uint32_t>(i), hash, key_at) != KeySlots::kNone) return false;
  }
  return true;
}

std::optional<PostingTable> PostingTable::Builder::finish() && {
  table_.key_start_.push_back(table_.keys_.size());
  table_.value_start_.push_back(table_.values_.size());
  if (!table_.index()) return std::nullopt;
  return std::move(table_);
}

std::uint32_t PostingGrouper::entry_of(std::string_view key) {
  const std::uint64_t hash = hash_key(key);
  const std::size_t entries = key_start_.size() - 1;
  const auto key_at = [this](std::uint32_t i) {
    return std::string_view(keys_.data() + key_start_[i], key_start_[i + 1] - key_start_[i]);
  };
  const std::uint32_t found = slots_.find(key, hash, key_at);
  if (found != KeySlots::kNone) return found;
  keys_.append(key);
  key_start_.push_back(keys_.size());
  const auto entry = static_cast<std::uint32_t>(entries);
  if ((entries + 1) * 2 > slots_.capacity()) {
    slots_.reset(std::max<std::size_t>(entries + 1, slots_.capacity()));
    for (std::uint32_t i = 0; i <= entry; ++i) slots_.insert(i, hash_key(key_at(i)), key_at);
  } else {
    slots_.insert(entry, hash, key_at);
  }
  if (keep_last_) pair_value_.push_back(0);
  return entry;
}

void PostingGrouper::add(std::string_view key, std::int64_t value) {
  const std::uint32_t entry = entry_of(key);
  if (keep_last_) {
    pair_value_[entry] = value;
    return;
  }
  pair_entry_.push_back(entry);
  pair_value_.push_back(value);
}

PostingTable PostingGrouper::finish() && {
  PostingTable table;
  const std::size_t n = key_start_.size() - 1;
  table.keys_ = std::move(keys_);
  table.key_start_ = std::move(key_start_);
  table.slots_ = std::move(slots_);
  if (keep_last_) {
    table.value_start_.resize(n + 1);
    for (std::size_t i = 0; i <= n; ++i) table.value_start_[i] = i;
    table.values_ = std::move(pair_value_);
    return table;
  }
  // Counting sort by entry: each entry's values stay in arrival order.
  std::vector<std::uint64_t>& start = table.value_start_;
  start.assign(n + 1, 0);
  for (std::uint32_t e : pair_entry_) ++start[e + 1];
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  table.values_.resize(pair_value_.size());
  std::vector<std::uint64_t> next(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < pair_entry_.size(); ++i)
    table.values_[next[pair_entry_[i]]++] = pair_value_[i];
  return table;
}

}  // namespace kelvoengine::exec
