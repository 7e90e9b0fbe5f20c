/*
 * Keeps INSERT's map from conflict key to row key. insert writes only after install has marked the
 * map built, and it overwrites an existing key. remove erases a key only while it still points at
 * the given row, so a newer owner stays in place.
 */
#include "kelvoengine/exec/conflict_index.h"

namespace kelvoengine::exec {

std::optional<std::int64_t> ConflictIndex::lookup(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void ConflictIndex::insert(std::string key, std::int64_t row_key) {
  if (built_) map_[std::move(key)] = row_key;
}

void ConflictIndex::remove(std::string_view key, std::int64_t row_key) {
  auto it = map_.find(key);
  if (it != map_.end() && it->second == row_key) map_.erase(it);
}

void ConflictIndex::reset() {
  map_.clear();
  columns_.clear();
  built_ = false;
}

void ConflictIndex::install(std::vector<std::string> columns, Map map) {
  columns_ = std::move(columns);
  map_ = std::move(map);
  built_ = true;
}

}  // namespace kelvoengine::exec
