/*
 * Keeps the postings from text id to row keys for tables with an "id" column. ensure_built fills
 * them by one scan of that column; insert and remove then follow writes on a built index, and
 * lookup returns the keys sorted. The map is a shared const handle that writable copies before a
 * change whenever another holder shares it. adopt installs a map from elsewhere, and invalidate
 * returns to the shared empty map.
 */
#include "kelvoengine/exec/id_index.h"

#include <algorithm>

#include "kelvoengine/exec/rows.h"

namespace kelvoengine::exec {

namespace {
const std::shared_ptr<const IdIndex::Map>& empty_map() {
  static const std::shared_ptr<const IdIndex::Map> kEmpty = std::make_shared<const IdIndex::Map>();
  return kEmpty;
}
}  // namespace

IdIndex::IdIndex() : map_(empty_map()) {}

IdIndex::Map& IdIndex::writable() {
  // A map held by anyone else (another connection, a registry, the shared empty map) is
  // copied before the first change.
  if (map_.use_count() != 1) map_ = std::make_shared<const Map>(*map_);
  return const_cast<Map&>(*map_);
}

Result<void> IdIndex::ensure_built(Store& store, std::uint32_t root,
                                   const std::vector<std::string>& columns) {
  if (built_) return {};
  auto it = std::find(columns.begin(), columns.end(), "id");
  if (it == columns.end()) return {};
  const std::size_t wanted[] = {static_cast<std::size_t>(it - columns.begin())};
  PostingGrouper ids;
  ZV_TRY(scan_columns(store, root, wanted,
                      [&](std::int64_t key, std::span<const Value> values) -> Result<bool> {
                        // Only Text ids are indexed; a row whose id is Integer, Real, Blob or NULL
                        // is left out.
                        if (values[0].is_text()) ids.add(values[0].as_text(), key);
                        return true;
                      }));
  map_ = std::make_shared<const Map>(std::move(ids).finish());
  built_ = true;
  return {};
}

std::vector<std::int64_t> IdIndex::lookup(std::string_view id) const {
  if (!built_) return {};
  const std::span<const std::int64_t> keys = map_->find(id);
  std::vector<std::int64_t> out(keys.begin(), keys.end());
  // A rewritten row is appended after the rows that came later.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

bool IdIndex::has_shared_ids() const {
  bool shared = false;
  // Visits every id without stopping early; one id held by two rows is enough for true.
  map_->for_each([&](std::string_view, std::span<const std::int64_t> keys) {
    if (keys.size() > 1) shared = true;
  });
  return shared;
}

void IdIndex::insert(std::string_view id, std::int64_t key) {
  if (!built_) return;
  writable().add(id, key);
}

void IdIndex::remove(std::string_view id, std::int64_t key) {
  if (!built_) return;
  // Checking first avoids copying a shared map for an id that has no postings.
  if (map_->find(id).empty()) return;
  writable().remove(id, key);
}

void IdIndex::invalidate() {
  map_ = empty_map();
  built_ = false;
}

void IdIndex::adopt(std::shared_ptr<const Map> map, bool built) {
  map_ = map ? std::move(map) : empty_map();
  built_ = built;
}

}  // namespace kelvoengine::exec
