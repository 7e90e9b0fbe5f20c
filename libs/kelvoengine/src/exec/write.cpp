/*
 * Helpers the writing statements share: resolving a table to its root and columns, finding a
 * column by name, pairing values with names as an evaluable row, rejecting unused bound values,
 * encoding and inserting a row into the table's tree, and building the UNIQUE failure message.
 */
#include "kelvoengine/exec/write.h"

#include "kelvoengine/exec/write_support.h"
#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/ascii.h"

namespace kelvoengine::exec {

EngineError unique_constraint_error(std::string_view table, std::span<const std::string> columns) {
  std::string msg = "UNIQUE constraint failed: ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) msg += ", ";
    // Each column is qualified by the table, so columns a and b of t give "UNIQUE constraint
    // failed: t.a, t.b".
    msg += std::string(table) + "." + columns[i];
  }
  return EngineError::sql(std::move(msg));
}

Result<TableRef> find_table(std::string_view verb, std::string_view table,
                            const catalog::Catalog& catalog, const meta::Roots& roots) {
  auto root = roots.find(std::string(table));
  const catalog::Catalog::Columns* columns = catalog.columns(table);
  // The table must be known both to the roots and to the catalog; missing from either gives the
  // same unknown-table error.
  if (root == roots.end() || !columns)
    return err(EngineError::sql(std::string(verb) + ": unknown table " + debug_quote(table)));
  TableRef ref{root->second, columns, {}};
  ref.names.reserve(columns->size());
  for (const catalog::ColumnMeta& c : *columns) ref.names.push_back(c.name);
  return ref;
}

std::ptrdiff_t column_index(const catalog::Catalog::Columns& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (text::iequals_ascii(columns[i].name, name)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

eval::Row row_of(const std::vector<std::string>& names, std::span<const Value> values) {
  std::vector<eval::Row::Pair> pairs;
  pairs.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    pairs.emplace_back(names[i], i < values.size() ? values[i] : Value::null());
  return eval::Row::from_pairs(std::move(pairs));
}

Result<void> check_no_surplus(const Binder& binder) {
  if (binder.remaining() > 0) return err(plan::too_many_bindings_error(binder.remaining()));
  return {};
}

Result<void> write_row(Store& store, std::uint32_t root, std::int64_t key,
                       std::span<const Value> values) {
  const kelvobrain::codec::Bytes payload = kelvobrain::codec::encode_record(values);
  Tree tree = store.tree(root);
  auto written = tree.insert(key, payload);
  if (!written.ok()) return err(EngineError::from_store(written.error()));
  return {};
}

}  // namespace kelvoengine::exec
