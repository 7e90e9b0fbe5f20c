#pragma once
// Table rows: one B-tree per table, keyed by the row key, each value a record of the
// column values in declared order (trailing columns missing from older rows read as NULL,
// values beyond the column count are ignored). Scanned rows carry their key in the hidden
// pair "_rowkey". Here: the three ways of reading a table (whole decode, count without
// decode, column-selective streaming scan), building a new payload, and the rowid rule.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvobrain/store.h"
#include "kelvoengine/catalog/catalog.h"
#include "kelvoengine/error.h"
#include "kelvoengine/eval/eval.h"

namespace kelvoengine::exec {

using kelvobrain::codec::Value;
using kelvobrain::store::Store;
using kelvobrain::store::Tree;

inline constexpr std::string_view kRowKey = "_rowkey";
inline constexpr std::string_view kRowid = "rowid";
inline constexpr std::string_view kVecLabel = "vec_label";

// Supplied values of a new row, by exact column name.
using ValueMap = std::unordered_map<std::string, Value>;

// The row decoded whole and paired with the column names (no "_rowkey").
Result<eval::Row> decode_to_row(std::span<const std::uint8_t> payload,
                                const std::vector<std::string>& columns);
// As decode_to_row, plus ("_rowkey", key).
Result<eval::Row> decode_keyed_row(std::int64_t key, std::span<const std::uint8_t> payload,
                                   const std::vector<std::string>& columns);
// Every row, whole, in key order, with "_rowkey"; counts one full scan.
Result<std::vector<eval::Row>> scan_rows(Tree& tree, const std::vector<std::string>& columns);
// Number of rows, no payload read.
Result<std::int64_t> count_rows_no_decode(Tree& tree);

// Per-row step of a streaming scan: the row key and the wanted columns' values (valid only
// during the call). Return false to stop the walk early.
using ScanStep = std::function<Result<bool>(std::int64_t key, std::span<const Value> values)>;
// Walks the leaf cells of the tree at root in key order, counting each visited cell, and
// decodes only the wanted column positions of each row for the step.
Result<void> scan_columns(Store& store, std::uint32_t root, std::span<const std::size_t> wanted,
                          const ScanStep& step);

// Per-row step of a raw scan: the row key and its payload (valid only during the call).
using PayloadStep =
    std::function<Result<bool>(std::int64_t key, std::span<const std::uint8_t> payload)>;
// Walks the leaf cells in key order, counting each visited cell, handing each payload to
// the step undecoded (so that it decodes only what it needs).
Result<void> scan_payloads(Store& store, std::uint32_t root, const PayloadStep& step);

// The columns a scan or fetch decodes, with a scratch row holding them (the table's names in
// declared order, then "_rowkey") that each decoded row overwrites in place, so that a row
// that fails the WHERE costs no allocation.
class RowShape {
 public:
  // The columns of table_columns named in `names`.
  RowShape(const std::vector<std::string>& table_columns, const std::vector<std::string>& names);

  const std::vector<std::size_t>& positions() const { return positions_; }
  const eval::Row& row() const { return scratch_; }

  // values holds the columns at positions(), in order.
  void fill(std::int64_t key, std::span<const Value> values);
  Result<void> fill_from_payload(std::int64_t key, std::span<const std::uint8_t> payload);

 private:
  std::vector<std::size_t> positions_;
  eval::Row scratch_;
  std::vector<Value> slots_;
};

// The full value list of a new row: supplied value or default (NULL), coerced to the
// column's affinity; the first NOT NULL column left NULL fails with
// "NOT NULL constraint failed: {table}.{column}".
Result<std::vector<Value>> build_payload(const catalog::Catalog::Columns& columns,
                                         const ValueMap& supplied, std::string_view table);
Result<void> enforce_not_null(const catalog::Catalog::Columns& columns,
                              std::span<const Value> values, std::string_view table);

// True when the table's column "id" has TEXT affinity: then every stored id that can equal
// a text is a Text, which is what the id index holds, and an id lookup answers exactly
// what a scan would.
bool id_column_is_text(const catalog::Catalog::Columns& columns);

// Sets "rowid": the row's "vec_label" value when it holds that pair, else its "_rowkey"
// (NULL when neither).
void resolve_rowid(eval::Row& row);

}  // namespace kelvoengine::exec
