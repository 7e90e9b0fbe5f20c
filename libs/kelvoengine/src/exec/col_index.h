#pragma once
// ColIndex: (declared-index column, value tag) -> the row keys holding that value, each
// posting list contiguous, without duplicates, in insertion order; one PostingMap per
// column. The map is a shared immutable handle changed copy-on-write (see IdIndex).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvobrain/store.h"
#include "kelvoengine/error.h"
#include "kelvoengine/eval/eval.h"
#include "kelvoengine/exec/id_index.h"
#include "kelvoengine/exec/posting_map.h"

namespace kelvoengine::exec {

class ColIndex {
 public:
  // Per column: value tag -> postings.
  using TagMap = PostingMap;
  using Map = std::unordered_map<std::string, TagMap, StringHash, std::equal_to<>>;

  explicit ColIndex(std::vector<std::string> columns = {});

  // One scan decoding only the indexed columns.
  Result<void> ensure_built(kelvobrain::store::Store& store, std::uint32_t root,
                            const std::vector<std::string>& table_columns);
  // The row keys whose column holds this value (same type and value); empty for NULL.
  std::span<const std::int64_t> probe(std::string_view column,
                                      const kelvobrain::codec::Value& value) const;
  // These do nothing on an unbuilt index. The row holds at least the indexed columns.
  void insert_row(const eval::Row& row, std::int64_t key);
  void remove_row(const eval::Row& row, std::int64_t key);
  // Back to empty and unbuilt.
  void reset();

  const std::vector<std::string>& columns() const { return columns_; }
  bool built() const { return built_; }
  const std::shared_ptr<const Map>& map() const { return map_; }
  void adopt(std::shared_ptr<const Map> map, bool built);

 private:
  Map& writable();
  std::vector<std::string> columns_;
  std::shared_ptr<const Map> map_;
  bool built_ = false;
};

}  // namespace kelvoengine::exec
