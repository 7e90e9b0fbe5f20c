/*
 * Keeps the postings of a declared column index, mapping each value tag to row keys. ensure_built
 * fills the map once by scanning only the indexed columns. After that, insert_row and remove_row
 * keep it in step with writes, and probe answers lookups; all three do nothing until the index is
 * built. The map is held through a shared pointer to a const map. writable copies it before a
 * change when another holder shares it, and reset or adopt swap the handle wholesale.
 */
#include "kelvoengine/exec/col_index.h"

#include <algorithm>

#include "kelvoengine/exec/index_tag.h"
#include "kelvoengine/exec/rows.h"

namespace kelvoengine::exec {

namespace {

// One shared empty map, so unbuilt indexes allocate nothing. While map_ points at it the static
// also holds it, so its use count exceeds one and writable copies instead of changing it.
const std::shared_ptr<const ColIndex::Map>& empty_map() {
  static const std::shared_ptr<const ColIndex::Map> kEmpty =
      std::make_shared<const ColIndex::Map>();
  return kEmpty;
}

}  // namespace

ColIndex::ColIndex(std::vector<std::string> columns)
    : columns_(std::move(columns)), map_(empty_map()) {}

ColIndex::Map& ColIndex::writable() {
  // The const_cast writes through a map only this handle holds, either because it was just copied
  // or because use_count is one.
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
  // Keys arrive ascending, once per row, so each posting list comes out in order without
  // duplicates.
  std::vector<PostingGrouper> per_column(names.size());
  if (!wanted.empty()) {
    std::string tag;
    ZV_TRY(scan_columns(store, root, wanted,
                        [&](std::int64_t key, std::span<const Value> values) -> Result<bool> {
                          for (std::size_t i = 0; i < values.size(); ++i) {
                            tag.clear();
                            if (append_index_tag(values[i], tag)) per_column[i].add(tag, key);
                          }
                          return true;
                        }));
  }
  auto fresh = std::make_shared<Map>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    PostingMap tags(std::move(per_column[i]).finish());
    // A column whose values were all NULL gets no entry, so probe finds no column and returns an
    // empty span.
    if (!tags.empty()) fresh->insert_or_assign(*names[i], std::move(tags));
  }
  // Replacing the handle, rather than writing into the old map, leaves earlier holders of that map
  // unchanged.
  map_ = std::move(fresh);
  built_ = true;
  return {};
}

std::span<const std::int64_t> ColIndex::probe(std::string_view column, const Value& value) const {
  if (!built_) return {};
  auto col = map_->find(column);
  if (col == map_->end()) return {};
  // One buffer per thread, reused across probes, so each call does not build a new string.
  thread_local std::string tag;
  tag.clear();
  if (!append_index_tag(value, tag)) return {};
  return col->second.find(tag);
}

void ColIndex::insert_row(const eval::Row& row, std::int64_t key) {
  if (!built_) return;
  Map* map = nullptr;
  std::string tag;
  for (const std::string& c : columns_) {
    const Value* v = row.get(c);
    tag.clear();
    if (!v || !append_index_tag(*v, tag)) continue;
    // The copy happens at the first column that yields a tag, so a row whose indexed columns are
    // all NULL or absent copies nothing.
    if (!map) map = &writable();
    (*map)[c].add(tag, key);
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
    if (col == map_->end() ||
        std::ranges::find(col->second.find(tag), key) == col->second.find(tag).end())
      continue;
    Map& map = writable();
    auto tags = map.find(c);
    tags->second.remove(tag, key);
    // An emptied posting list drops its column entry, matching ensure_built, which stores no empty
    // column.
    if (tags->second.empty()) map.erase(tags);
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
