/*
 * Keeps, for one column, a map from each value's order key to the ascending row keys holding that
 * value. ensure_built fills it once from a column scan. insert_row and remove_row then patch it as
 * rows change, and reset empties it so that the next ensure_built scans again. Walks and
 * candidates_desc read the map in key order from an optional lower bound, so ORDER BY and MIN/MAX
 * can stop after the buckets they need.
 */
#include "kelvoengine/exec/ordered_index.h"

#include <algorithm>

#include "kelvoengine/exec/rows.h"

namespace kelvoengine::exec {

OrderedColIndex::OrderedColIndex(std::string column) : column_(std::move(column)) {}

Result<void> OrderedColIndex::ensure_built(Store& store, std::uint32_t root,
                                           const std::vector<std::string>& table_columns) {
  // An index already built is never rescanned; only reset or adopt can change that.
  if (built_) return {};
  auto it = std::find(table_columns.begin(), table_columns.end(), column_);
  Buckets fresh;
  // A column the table lacks leaves the index built but empty.
  if (it != table_columns.end()) {
    const std::size_t wanted[] = {static_cast<std::size_t>(it - table_columns.begin())};
    ZV_TRY(scan_columns(store, root, wanted,
                        [&](std::int64_t key, std::span<const Value> values) -> Result<bool> {
                          // operator[] creates the bucket the first time an order key is met.
                          Bucket& b = fresh[eval::order_key(values[0])];
                          // Keys arrive ascending.
                          if (b.empty() || b.back() < key) b.push_back(key);
                          return true;
                        }));
  }
  // The map is swapped in only after the whole scan succeeds, so a failed scan leaves the old
  // buckets in place and built_ unchanged.
  buckets_ = std::move(fresh);
  built_ = true;
  return {};
}

std::vector<OrderedColIndex::BucketRef> OrderedColIndex::walk_buckets(
    bool descending, const std::optional<eval::OrderKey>& lower_bound) const {
  std::vector<BucketRef> out;
  for_each_bucket(descending, lower_bound, [&](const eval::OrderKey& k, const Bucket& b) {
    out.emplace_back(&k, &b);
    return true;
  });
  return out;
}

std::vector<std::int64_t> OrderedColIndex::candidates_desc(
    std::size_t k, const std::optional<eval::OrderKey>& lower_bound) const {
  std::vector<std::int64_t> out;
  for_each_bucket(true, lower_bound, [&](const eval::OrderKey&, const Bucket& b) {
    // Size is checked before a bucket is added, so whole buckets are always taken. With k = 3 and
    // bucket sizes 2 then 2 from the top, the result holds 4 keys.
    if (out.size() >= k) return false;
    out.insert(out.end(), b.begin(), b.end());
    return true;
  });
  return out;
}

void OrderedColIndex::insert_row(const eval::Row& row, std::int64_t key) {
  if (!built_) return;
  const Value* v = row.get(column_);
  // A row without the column is filed under NULL's order key.
  Bucket& b = buckets_[eval::order_key(v ? *v : Value::null())];
  // Binary search keeps the bucket ascending, and a key already present is not added twice.
  auto at = std::lower_bound(b.begin(), b.end(), key);
  if (at == b.end() || *at != key) b.insert(at, key);
}

void OrderedColIndex::remove_row(const eval::Row& row, std::int64_t key) {
  if (!built_) return;
  const Value* v = row.get(column_);
  auto it = buckets_.find(eval::order_key(v ? *v : Value::null()));
  if (it == buckets_.end()) return;
  auto at = std::lower_bound(it->second.begin(), it->second.end(), key);
  if (at != it->second.end() && *at == key) it->second.erase(at);
  // Emptied buckets are dropped, so walks never meet an empty bucket.
  if (it->second.empty()) buckets_.erase(it);
}

void OrderedColIndex::reset() {
  buckets_.clear();
  built_ = false;
}

// Takes the buckets and the built flag as given, without checking them against the table.
void OrderedColIndex::adopt(Buckets buckets, bool built) {
  buckets_ = std::move(buckets);
  built_ = built;
}

}  // namespace kelvoengine::exec
