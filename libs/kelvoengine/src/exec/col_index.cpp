#include "kelvoengine/exec/col_index.h"

#include <algorithm>

#include "kelvoengine/exec/index_tag.h"
#include "kelvoengine/exec/rows.h"

namespace kelvoengine::exec {

namespace {

const std::shared_ptr<const ColIndex::Map>& empty_map() {
  static const std::shared_ptr<const ColIndex::Map> kEmpty =
      std::make_shared<const ColIndex::Map>();
  return kEmpty;
}

// Appends key unless present; keys usually arrive ascending, so the common case is O(1).
void add_posting(ColIndex::Postings& list, std::int64_t key) {
  if (list.empty() || list.back() < key || std::find(list.begin(), list.end(), key) == list.end())
    list.push_back(key);
}

}  // namespace

ColIndex::ColIndex(std::vector<std::string> columns)
    : columns_(std::move(columns)), map_(empty_map()) {}

ColIndex::Map& ColIndex::writable() {
  if (map_.use_count() != 1) map_ = std::make_shared<const Map>(*map_);
  return const_cast<Map&>(*map_);
}

Result<void> ColIndex::ensure_built(Store& store, std::uint32_t root,
                                    const std::vector<std::string>& table_columns) {
  if (built_) return {};
  // Indexed columns that the table has, with their positions.
  std::vector<std::size_t> wanted;
  std::vector<const std::string*> names;
  for (const std::string& c : columns_) {
    auto it = std::find(table_columns.begin(), table_columns.end(), c);
    if (it == table_columns.end()) continue;
    wanted.push_back(static_cast<std::size_t>(it - table_columns.begin()));
    names.push_back(&c);
  }
  auto fresh = std::make_shared<Map>();
  std::vector<TagMap*> per_column;
  for (const std::string* n : names) per_column.push_back(&(*fresh)[*n]);
  if (!wanted.empty()) {
    std::string tag;
    ZV_TRY(scan_columns(store, root, wanted,
                        [&](std::int64_t key, std::span<const Value> values) -> Result<bool> {
                          for (std::size_t i = 0; i < values.size(); ++i) {
                            tag.clear();
                            if (!append_index_tag(values[i], tag)) continue;
                            TagMap& tags = *per_column[i];
                            auto it = tags.find(tag);
                            if (it == tags.end()) it = tags.emplace(tag, Postings{}).first;
                            add_posting(it->second, key);
                          }
                          return true;
                        }));
  }
  std::erase_if(*fresh, [](const auto& entry) { return entry.second.empty(); });
  map_ = std::move(fresh);
  built_ = true;
  return {};
}

std::span<const std::int64_t> ColIndex::probe(std::string_view column, const Value& value) const {
  if (!built_) return {};
  auto col = map_->find(column);
  if (col == map_->end()) return {};
  thread_local std::string tag;
  tag.clear();
  if (!append_index_tag(value, tag)) return {};
  auto it = col->second.find(tag);
  if (it == col->second.end()) return {};
  return it->second;
}

void ColIndex::insert_row(const eval::Row& row, std::int64_t key) {
  if (!built_) return;
  Map* map = nullptr;
  std::string tag;
  for (const std::string& c : columns_) {
    const Value* v = row.get(c);
    tag.clear();
    if (!v || !append_index_tag(*v, tag)) continue;
    if (!map) map = &writable();
    add_posting((*map)[c][tag], key);
  }
}

void ColIndex::remove_row(const eval::Row& row, std::int64_t key) {
  if (!built_) return;
  std::string tag;
  for (const std::string& c : columns_) {
    const Value* v = row.get(c);
    tag.clear();
    if (!v || !append_index_tag(*v, tag)) continue;
    // Look before copying: a row that is not indexed changes nothing.
    auto col = map_->find(c);
    if (col == map_->end()) continue;
    auto it = col->second.find(tag);
    if (it == col->second.end() ||
        std::find(it->second.begin(), it->second.end(), key) == it->second.end())
      continue;
    Map& map = writable();
    TagMap& tags = map.find(c)->second;
    auto entry = tags.find(tag);
    std::erase(entry->second, key);
    if (entry->second.empty()) tags.erase(entry);
    if (tags.empty()) map.erase(map.find(c));
  }
}

void ColIndex::reset() {
  map_ = empty_map();
  built_ = false;
}

void ColIndex::adopt(std::shared_ptr<const Map> map, bool built) {
  map_ = map ? std::move(map) : empty_map();
  built_ = built;
}

}  // namespace kelvoengine::exec
