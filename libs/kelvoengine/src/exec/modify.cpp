// UPDATE and DELETE: candidate rows, one transaction for all changed rows, index upkeep
// after the commit.

#include <algorithm>

#include "kelvoengine/exec/predicates.h"
#include "kelvoengine/exec/txn_guard.h"
#include "kelvoengine/exec/write.h"
#include "kelvoengine/exec/write_support.h"
#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/ascii.h"

namespace kelvoengine::exec {

namespace {

// With no WHERE every row passes. Otherwise only Truth::True passes, so any other truth value
// excludes the row.
bool passes(const std::optional<ast::Expr>& where, const eval::Row& row) {
  return !where || eval::eval_predicate(*where, row) == eval::Truth::True;
}

// The row key is the tree key the row was read under; writes and deletes use it to reach that same
// entry.
std::int64_t key_of(const eval::Row& row) { return row.get(kRowKey)->as_integer(); }

// The table's rows passing the WHERE, whole, with "_rowkey", by one streaming scan that
// keeps only those rows.
Result<std::vector<eval::Row>> matching_rows(Store& store, const TableRef& table,
                                             const std::optional<ast::Expr>& where) {
  // One RowShape is refilled for each payload, so a matching row is copied out by push_back before
  // the next fill overwrites it.
  RowShape shape(table.names, table.names);
  std::vector<eval::Row> rows;
  ZV_TRY(
      scan_payloads(store, table.root,
                    [&](std::int64_t key, std::span<const std::uint8_t> payload) -> Result<bool> {
                      ZV_TRY(shape.fill_from_payload(key, payload));
                      if (passes(where, shape.row())) rows.push_back(shape.row());
                      // Returning true keeps the scan going to the table's end.
                      return true;
                    }));
  return rows;
}

// The rows a writing statement changes: through the id index for WHERE id = 'text' (every
// row of that id), else by a scan.
Result<std::vector<eval::Row>> candidate_rows(Store& store, const TableRef& table,
                                              const std::optional<ast::Expr>& where,
                                              const TableIndexes& indexes) {
  std::optional<std::string> id;
  // The index path needs all of these: an id index, a WHERE, a text id column, and an id equality
  // that extract_id_eq can find.
  if (indexes.id && where && id_column_is_text(*table.columns)) id = extract_id_eq(*where);
  if (!id) return matching_rows(store, table, where);
  ZV_TRY(indexes.id->ensure_built(store, table.root, table.names));
  // ensure_built may succeed without building, and then the scan answers.
  if (!indexes.id->built()) return matching_rows(store, table, where);
  std::vector<eval::Row> rows;
  Tree tree = store.tree(table.root);
  // Each key the index lists for this id is fetched from the table tree. A store error aborts the
  // statement, and a listed key with no row makes the scan answer instead.
  for (std::int64_t key : indexes.id->lookup(*id)) {
    auto got = tree.get(key);
    if (!got.ok()) return err(EngineError::from_store(got.error()));
    if (!got.value()) return matching_rows(store, table, where);  // index out of step
    eval::Row row = ZV_TRY(decode_keyed_row(key, *got.value(), table.names));
    // The whole WHERE is still applied, so a row the index lists is kept only when the full
    // predicate holds.
    if (passes(where, row)) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Result<WriteResult> execute_update(const ast::UpdateStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const meta::Roots& roots,
                                   Params params, bool outer_transaction_open,
                                   const TableIndexes& indexes) {
  const TableRef table = ZV_TRY(find_table("update", stmt.table, catalog, roots));
  const catalog::Catalog::Columns& cols = *table.columns;
  Binder binder(std::move(params.positional), std::move(params.named));
  struct Assignment {
    std::size_t column;
    ast::Expr rhs;
  };
  std::vector<Assignment> sets;
  // Each SET target is resolved to its column position, so an unknown column fails before any row
  // is read.
  for (const auto& [column, expr] : stmt.sets) {
    const std::ptrdiff_t at = column_index(cols, column);
    if (at < 0) return err(EngineError::sql("no such column: " + column));
    sets.push_back({static_cast<std::size_t>(at), ZV_TRY(binder.bind(expr))});
  }
  std::optional<ast::Expr> where;
  // SET expressions are bound before the WHERE, the order in which they stand in the statement.
  if (stmt.where_clause) where = ZV_TRY(binder.bind(*stmt.where_clause));
  // Runs only after every expression is bound, so parameters left over by SET and WHERE are judged
  // together.
  ZV_TRY(check_no_surplus(binder));

  std::vector<eval::Row> rows = ZV_TRY(candidate_rows(store, table, where, indexes));
  WriteResult result;
  // With no candidate rows, no transaction starts, the generation stays put, and the row count
  // keeps its default.
  if (rows.empty()) return result;

  std::vector<std::vector<Value>> new_values;
  new_values.reserve(rows.size());
  // All new rows are computed before any write, so a NOT NULL failure or an evaluation error
  // returns before the transaction begins.
  for (const eval::Row& row : rows) {
    std::vector<Value> values;
    values.reserve(cols.size());
    // Copies the old values by position, which the assignment indexes from column_index rely on.
    for (std::size_t i = 0; i < cols.size(); ++i) values.push_back(row.value_at(i));
    // Every right-hand side sees the old row.
    for (const Assignment& a : sets)
      values[a.column] =
          catalog::coerce_affinity(eval::eval_expr(a.rhs, row).to_value(), cols[a.column].type);
    ZV_TRY(enforce_not_null(cols, values, stmt.table));
    new_values.push_back(std::move(values));
  }

  // True when the name of any SET target satisfies pred.
  const auto assigns = [&](auto&& pred) {
    return std::any_of(sets.begin(), sets.end(),
                       [&](const Assignment& a) { return pred(cols[a.column].name); });
  };
  // Built before the transaction and disarmed only after the commit, so every early return in
  // between leaves it armed.
  GenerationGuard generation(meta, stmt.table);
  TxnGuard guard = ZV_TRY(TxnGuard::begin(store, outer_transaction_open));
  // Each row is rewritten under its original key; a failed write returns before the commit.
  for (std::size_t i = 0; i < rows.size(); ++i)
    ZV_TRY(write_row(store, table.root, key_of(rows[i]), new_values[i]));
  // ASCII case ignored, so that a name spelled differently still counts as assigned.
  const auto assigns_one_of = [&](const std::vector<std::string>& names) {
    return assigns([&](const std::string& c) {
      return std::any_of(names.begin(), names.end(),
                         [&](const std::string& n) { return text::iequals_ascii(n, c); });
    });
  };
  // Decided before the commit so that the upkeep below needs no further lookups.
  const bool index_columns_changed = indexes.col && assigns_one_of(indexes.col->columns());
  // Every committed change moves the generation: memos, read models and sidecars of the
  // old rows must not outlive it.
  ZV_TRY(meta.bump_col_generation(store, stmt.table));
  ZV_TRY(guard.commit());
  generation.disarm();

  // Indexes over columns the SET leaves alone still hold: their rows keep key and value.
  const auto assigns_id =
      assigns([](const std::string& c) { return text::iequals_ascii(c, "id"); });
  // The ordered index covers one column and counts as changed only when the SET names it.
  const bool ordered_changed = indexes.ordered && assigns_one_of({indexes.ordered->column()});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t key = key_of(rows[i]);
    // Rebuilt from names and new values to give the indexes the row as stored.
    const eval::Row new_row = row_of(table.names, new_values[i]);
    // Each index removes the entry for the old row and inserts the new one under the same key.
    if (index_columns_changed) {
      indexes.col->remove_row(rows[i], key);
      indexes.col->insert_row(new_row, key);
    }
    if (ordered_changed) {
      indexes.ordered->remove_row(rows[i], key);
      indexes.ordered->insert_row(new_row, key);
    }
    // Only text ids are indexed, so a side whose id is absent or not text is simply skipped.
    if (indexes.id && assigns_id) {
      if (const Value* id = rows[i].get("id"); id && id->is_text())
        indexes.id->remove(id->as_text(), key);
      if (const Value* id = new_row.get("id"); id && id->is_text())
        indexes.id->insert(id->as_text(), key);
    }
  }
  // The conflict index is reset rather than patched, both when unbuilt and when the SET touches
  // any of its columns.
  if (indexes.conflict &&
      (!indexes.conflict->built() || assigns_one_of(indexes.conflict->columns())))
    indexes.conflict->reset();
  // Counts every candidate row, even one whose new values equal the old.
  result.rowcount = static_cast<std::int64_t>(rows.size());
  return result;
}

Result<WriteResult> execute_delete(const ast::DeleteStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const meta::Roots& roots,
                                   Params params, bool outer_transaction_open,
                                   const TableIndexes& indexes) {
  const TableRef table = ZV_TRY(find_table("delete", stmt.table, catalog, roots));
  Binder binder(std::move(params.positional), std::move(params.named));
  std::optional<ast::Expr> where;
  if (stmt.where_clause) where = ZV_TRY(binder.bind(*stmt.where_clause));
  ZV_TRY(check_no_surplus(binder));

  const std::vector<eval::Row> rows = ZV_TRY(candidate_rows(store, table, where, indexes));
  WriteResult result;
  if (rows.empty()) return result;

  GenerationGuard generation(meta, stmt.table);
  TxnGuard guard = ZV_TRY(TxnGuard::begin(store, outer_transaction_open));
  // Each row is deleted by its key inside the transaction; a store error returns before the
  // commit.
  Tree tree = store.tree(table.root);
  for (const eval::Row& row : rows) {
    auto deleted = tree.delete_key(key_of(row));
    if (!deleted.ok()) return err(EngineError::from_store(deleted.error()));
  }
  ZV_TRY(meta.bump_col_generation(store, stmt.table));
  ZV_TRY(guard.commit());
  generation.disarm();

  // After the commit, each in-memory index drops the deleted rows by their old values and keys.
  for (const eval::Row& row : rows) {
    const std::int64_t key = key_of(row);
    if (const Value* id = row.get("id"); indexes.id && id && id->is_text())
      indexes.id->remove(id->as_text(), key);
    if (indexes.col) indexes.col->remove_row(row, key);
    if (indexes.ordered) indexes.ordered->remove_row(row, key);
  }
  // Any delete that removed rows resets the conflict index.
  if (indexes.conflict) indexes.conflict->reset();
  result.rowcount = static_cast<std::int64_t>(rows.size());
  return result;
}

}  // namespace kelvoengine::exec
