#pragma once
// OrderedColIndex: the rows of one column grouped in buckets by the column value's order
// key (NULL included), buckets in ascending key order, each bucket's row keys ascending
// without duplicates. Serves ORDER BY ... LIMIT and MIN / MAX. Copies are deep.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvobrain/store.h"
#include "kelvoengine/error.h"
#include "kelvoengine/eval/eval.h"

namespace kelvoengine::exec {

struct OrderKeyLess {
  bool operator()(const eval::OrderKey& a, const eval::OrderKey& b) const { return a.cmp(b) < 0; }
};

class OrderedColIndex {
 public:
  using Bucket = std::vector<std::int64_t>;
  using Buckets = std::map<eval::OrderKey, Bucket, OrderKeyLess>;
  // A bucket met by a walk (pointers into the index, valid until it changes).
  using BucketRef = std::pair<const eval::OrderKey*, const Bucket*>;

  explicit OrderedColIndex(std::string column = {});

  Result<void> ensure_built(kelvobrain::store::Store& store, std::uint32_t root,
                            const std::vector<std::string>& table_columns);
  // Buckets whose key is >= bound (all without one), ascending, or reversed.
  std::vector<BucketRef> walk_buckets(bool descending,
                                      const std::optional<eval::OrderKey>& lower_bound) const;
  // Calls visit(key, bucket) for the buckets of walk_buckets, in walk order, until it
  // returns false; walks only as far as the caller goes.
  template <class Visit>
  void for_each_bucket(bool descending, const std::optional<eval::OrderKey>& lower_bound,
                       Visit&& visit) const {
    auto first = lower_bound ? buckets_.lower_bound(*lower_bound) : buckets_.begin();
    if (!descending) {
      for (auto it = first; it != buckets_.end(); ++it)
        if (!visit(it->first, it->second)) return;
      return;
    }
    for (auto it = buckets_.end(); it != first;) {
      --it;
      if (!visit(it->first, it->second)) return;
    }
  }
  // Whole buckets from the highest down to the bound (inclusive), until at least k keys
  // are held.
  std::vector<std::int64_t> candidates_desc(std::size_t k,
                                            const std::optional<eval::OrderKey>& lower_bound) const;
  // These do nothing on an unbuilt index.
  void insert_row(const eval::Row& row, std::int64_t key);
  void remove_row(const eval::Row& row, std::int64_t key);
  void reset();

  const std::string& column() const { return column_; }
  bool built() const { return built_; }
  const Buckets& buckets() const { return buckets_; }
  void adopt(Buckets buckets, bool built);

 private:
  std::string column_;
  Buckets buckets_;
  bool built_ = false;
};

}  // namespace kelvoengine::exec
