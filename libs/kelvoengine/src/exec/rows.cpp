/*
 * Turns table payloads into evaluable rows, runs the table scans, and builds the value list of a
 * new row. Whole rows go through rowcodec::decode_row and pair_up; streaming reads go through
 * scan_payloads, which maps the step's Result<bool> onto a cursor visit, with scan_columns and
 * RowShape decoding only chosen positions into reused slots.
 */
#include "kelvoengine/exec/rows.h"

#include <algorithm>

#include "kelvoengine/exec/rowcodec.h"

namespace kelvoengine::exec {

namespace btree = kelvobrain::btree;

namespace {

// A name with no value gets NULL and values past the last name are dropped; extra reserves room
// for pairs added afterwards, such as the row key.
eval::Row pair_up(std::vector<Value> values, const std::vector<std::string>& columns,
                  std::size_t extra) {
  std::vector<eval::Row::Pair> pairs;
  pairs.reserve(columns.size() + extra);
  for (std::size_t i = 0; i < columns.size(); ++i)
    pairs.emplace_back(columns[i], i < values.size() ? std::move(values[i]) : Value::null());
  return eval::Row::from_pairs(std::move(pairs));
}

}  // namespace

Result<eval::Row> decode_to_row(std::span<const std::uint8_t> payload,
                                const std::vector<std::string>& columns) {
  return pair_up(ZV_TRY(rowcodec::decode_row(payload)), columns, 0);
}

Result<eval::Row> decode_keyed_row(std::int64_t key, std::span<const std::uint8_t> payload,
                                   const std::vector<std::string>& columns) {
  eval::Row row = pair_up(ZV_TRY(rowcodec::decode_row(payload)), columns, 1);
  row.set(std::string(kRowKey), Value::integer(key));
  return row;
}

// One full scan loads every cell before decoding; the first row that fails to decode fails the
// whole call.
Result<std::vector<eval::Row>> scan_rows(Tree& tree, const std::vector<std::string>& columns) {
  auto cells = tree.full_scan();
  if (!cells.ok()) return err(EngineError::from_store(cells.error()));
  std::vector<eval::Row> rows;
  rows.reserve(cells.value().size());
  for (const auto& [key, payload] : cells.value())
    rows.push_back(ZV_TRY(decode_keyed_row(key, payload, columns)));
  return rows;
}

Result<std::int64_t> count_rows_no_decode(Tree& tree) {
  auto n = tree.count_cells();
  if (!n.ok()) return err(EngineError::from_store(n.error()));
  return n.value();
}

Result<void> scan_columns(Store& store, std::uint32_t root, std::span<const std::size_t> wanted,
                          const ScanStep& step) {
  // One vector serves every row, so each slot's text and blob storage is reused.
  std::vector<Value> values(wanted.size());
  return scan_payloads(
      store, root, [&](std::int64_t key, std::span<const std::uint8_t> payload) -> Result<bool> {
        ZV_TRY(rowcodec::decode_columns_into(payload, wanted, values));
        return step(key, values);
      });
}

Result<void> scan_payloads(Store& store, std::uint32_t root, const PayloadStep& step) {
  // The store callback returns a store Result, so a step's engine error is held here, the walk is
  // stopped, and that error is returned ahead of any walk error.
  std::optional<EngineError> step_error;
  Tree tree = store.tree(root);
  auto walked = tree.scan_cells(
      [&](std::int64_t key,
          std::span<const std::uint8_t> payload) -> kelvobrain::Result<btree::cursor::Visit> {
        auto more = step(key, payload);
        if (!more.ok()) {
          step_error = std::move(more).error();
          return btree::cursor::Visit::Stop;
        }
        return more.value() ? btree::cursor::Visit::Continue : btree::cursor::Visit::Stop;
      });
  if (step_error) return err(std::move(*step_error));
  if (!walked.ok()) return err(EngineError::from_store(walked.error()));
  return {};
}

RowShape::RowShape(const std::vector<std::string>& table_columns,
                   const std::vector<std::string>& names) {
  std::vector<eval::Row::Pair> pairs;
  for (std::size_t i = 0; i < table_columns.size(); ++i) {
    // Iterating table columns keeps declared order and ignores names not in the table: table (a,
    // b, c) with names {c, a, x} gives positions {0, 2} and scratch pairs a, c, _rowkey.
    if (std::find(names.begin(), names.end(), table_columns[i]) == names.end()) continue;
    positions_.push_back(i);
    pairs.emplace_back(table_columns[i], Value::null());
  }
  pairs.emplace_back(std::string(kRowKey), Value::null());
  scratch_ = eval::Row::from_pairs(std::move(pairs));
  slots_.resize(positions_.size());
}

void RowShape::fill(std::int64_t key, std::span<const Value> values) {
  // values.size() must equal positions().size(), since the key is written at index values.size();
  // values are copied, so the slots keep their storage.
  for (std::size_t i = 0; i < values.size(); ++i) scratch_.value_at(i) = values[i];
  scratch_.value_at(values.size()) = Value::integer(key);
}

Result<void> RowShape::fill_from_payload(std::int64_t key, std::span<const std::uint8_t> payload) {
  // Decoding into slots_ first means a decode error leaves the scratch row as the previous fill
  // left it.
  ZV_TRY(rowcodec::decode_columns_into(payload, positions_, slots_));
  fill(key, slots_);
  return {};
}

Result<void> enforce_not_null(const catalog::Catalog::Columns& columns,
                              std::span<const Value> values, std::string_view table) {
  // Only positions both lists cover are checked; the first failing column in declared order is
  // reported.
  const std::size_t n = std::min(columns.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!columns[i].nullable && values[i].is_null())
      return err(EngineError::sql("NOT NULL constraint failed: " + std::string(table) + "." +
                                  columns[i].name));
  }
  return {};
}

Result<std::vector<Value>> build_payload(const catalog::Catalog::Columns& columns,
                                         const ValueMap& supplied, std::string_view table) {
  std::vector<Value> values;
  values.reserve(columns.size());
  for (const catalog::ColumnMeta& col : columns) {
    auto it = supplied.find(col.name);
    // A supplied value, NULL included, overrides the default; supplied names matching no column
    // are ignored.
    Value v = it != supplied.end() ? it->second
                                   : (col.default_value ? *col.default_value : Value::null());
    values.push_back(catalog::coerce_affinity(std::move(v), col.type));
  }
  ZV_TRY(enforce_not_null(columns, values, table));
  return values;
}

bool id_column_is_text(const catalog::Catalog::Columns& columns) {
  return std::any_of(columns.begin(), columns.end(), [](const catalog::ColumnMeta& c) {
    return c.name == "id" && c.type == "TEXT";
  });
}

void resolve_rowid(eval::Row& row) {
  const Value* label = row.get(kVecLabel);
  // Presence decides: a "vec_label" pair holding NULL still wins over "_rowkey".
  const Value* key = label ? label : row.get(kRowKey);
  row.set(std::string(kRowid), key ? *key : Value::null());
}

}  // namespace kelvoengine::exec
