// Statement dispatch of Connection: parsed statements to the executors, the COUNT(*)
// memos, and executemany.

#include <algorithm>
#include <utility>

#include "kelvoengine/conn/connection.h"
#include "kelvoengine/conn/sql_text.h"
#include "kelvoengine/conn/store_result.h"
#include "kelvoengine/text/ascii.h"
#include "kelvoengine/text/white_space.h"

namespace kelvoengine::conn {

namespace {

// The same message as the statement entry uses; here it guards executemany's query-only check.
constexpr const char* kReadOnly = "attempt to write a readonly database";

// A single COUNT(*) over one table: no GROUP BY, ORDER BY, LIMIT or OFFSET; `filtered`
// chooses whether it has a WHERE.
bool is_plain_count(const plan::SelectPlan& plan, bool filtered) {
  // For example, SELECT COUNT(*) FROM t matches with filtered false; adding WHERE x = 1 matches
  // only with filtered true; adding LIMIT 5 matches neither.
  const ast::SelectStmt& s = plan.select;
  return plan.source == plan::SelectSource::Table && s.aggregate == "count" &&
         !s.aggregate_column && s.select_exprs.empty() && s.group_items.empty() && !s.group_by &&
         s.order_by.empty() && !s.limit && !s.limit_param && !s.offset && !s.offset_param &&
         s.where_clause.has_value() == filtered;
}

CursorState count_answer(const ast::SelectStmt& s, std::int64_t count) {
  std::vector<std::vector<Value>> rows(1);
  rows[0].push_back(Value::integer(count));
  // One row holding one integer, under the query's alias or else "COUNT(*)".
  return CursorState::from_rows({s.aggregate_alias.value_or("COUNT(*)")}, std::move(rows));
}

}  // namespace

Result<CursorState> Connection::dispatch(std::string_view trimmed, Params positional,
                                         std::optional<NamedParams> named) {
  // The parsed tree comes from the cache as a shared pointer, which is passed on to run_select and
  // keeps it alive through planning.
  const std::shared_ptr<const ast::Stmt> parsed = ZV_TRY(parse_cached(trimmed));
  const ast::Stmt& stmt = *parsed;
  exec::Params params{std::move(positional), std::move(named)};
  switch (stmt.kind()) {
    case ast::Stmt::Kind::Insert: {
      const ast::InsertStmt& s = *stmt.insert();
      // An INSERT with no outer transaction gets its own store transaction; inside one, it runs
      // within the caller's.
      if (!in_explicit_txn_) return insert_in_one_transaction(s, std::move(params));
      return finish_write(exec::execute_insert(s, *store_, meta_, catalog_, roots_,
                                               std::move(params), true, write_indexes(s.table)));
    }
    case ast::Stmt::Kind::Update: {
      const ast::UpdateStmt& s = *stmt.update();
      return finish_write(exec::execute_update(s, *store_, meta_, catalog_, roots_,
                                               std::move(params), in_explicit_txn_,
                                               write_indexes(s.table)));
    }
    case ast::Stmt::Kind::Delete: {
      const ast::DeleteStmt& s = *stmt.del();
      return finish_write(exec::execute_delete(s, *store_, meta_, catalog_, roots_,
                                               std::move(params), in_explicit_txn_,
                                               write_indexes(s.table)));
    }
    case ast::Stmt::Kind::Ddl:
      // A parsed DDL statement here is applied only to the in-memory catalog.
      if (in_explicit_txn_) txn_dirty_ = true;
      ZV_TRY(catalog_.apply_ddl(stmt));
      return CursorState::empty();
    case ast::Stmt::Kind::Select:
      break;
  }
  return run_select(trimmed, parsed, std::move(params.positional), std::move(params.named));
}

exec::TableIndexes Connection::write_indexes(const std::string& table) {
  exec::TableIndexes idx;
  // An empty index set leaves the error for an unknown table to the executor.
  if (!roots_.contains(table)) return idx;  // the executor reports the unknown table
  // operator[] creates the id and conflict indexes on first use; they start unbuilt.
  idx.id = &id_indexes_[table];
  idx.conflict = &conflict_indexes_[table];
  std::vector<std::string> columns = catalog_col_index_columns(table);
  if (!columns.empty()) {
    // try_emplace keeps an existing column index and only builds a new one for a table with
    // declared indexes.
    idx.col = &col_indexes_.try_emplace(table, std::move(columns)).first->second;
  }
  // An ordered index is passed only if a SELECT has already created one for this table.
  if (auto it = ordered_indexes_.find(table); it != ordered_indexes_.end())
    idx.ordered = &it->second;
  return idx;
}

Result<CursorState> Connection::insert_in_one_transaction(const ast::InsertStmt& stmt,
                                                          exec::Params params) {
  // The executor would commit an automatic label's high-water mark in a transaction of its
  // own before the row's; one transaction around both halves the syncs of a commit.
  ZV_TRY(store_result(store_->begin_write()));
  auto result = exec::execute_insert(stmt, *store_, meta_, catalog_, roots_, std::move(params),
                                     true, write_indexes(stmt.table));
  // The store commit is attempted only after the statement succeeded.
  auto committed = result.ok() ? store_->commit() : kelvobrain::Result<void>();
  if (!result.ok() || !committed.ok()) {
    (void)store_->rollback();
    // The label mark and the write generation may have moved in the meta table's caches:
    // take them from what is committed again. The executor changes the in-memory indexes
    // only after its statement succeeded, so they need dropping only after a failed commit.
    (void)reload_schema();
    // A statement error takes precedence and leaves the in-memory indexes as they were.
    if (!result.ok()) return std::move(result).take_err();
    drop_table_structures();
    return err(EngineError::from_store(committed.error()));
  }
  return CursorState::write_result(result.value().lastrowid, result.value().rowcount);
}

Result<CursorState> Connection::finish_write(Result<exec::WriteResult> result) {
  // On success outside an outer transaction nothing else is recorded.
  if (!result.ok()) {
    // A failed statement may leave writes in the outer transaction that the in-memory
    // indexes do not hold.
    if (in_explicit_txn_) txn_dirty_ = true;
    return std::move(result).take_err();
  }
  return CursorState::write_result(result.value().lastrowid, result.value().rowcount);
}

Result<CursorState> Connection::run_select(std::string_view trimmed,
                                           std::shared_ptr<const ast::Stmt> select,
                                           Params positional, std::optional<NamedParams> named) {
  // Measured before the parameters are moved into the planner.
  const bool parameterless = positional.empty() && !named;
  plan::SelectPlan plan = ZV_TRY(
      plan::plan_select(std::move(select), catalog_, std::move(positional), std::move(named)));
  const std::string& table = plan.select.table;
  // A table without a root is treated as having no table: no memo and no indexes.
  const bool has_table = plan.source == plan::SelectSource::Table && roots_.contains(table);

  // COUNT(*) memos; never inside an outer transaction.
  const bool memo_plain = !in_explicit_txn_ && has_table && is_plain_count(plan, false);
  // The filtered memo is keyed by SQL text, so it is used only when no parameters can change the
  // answer, and only on tables with declared column indexes.
  const bool memo_filtered = !in_explicit_txn_ && has_table && parameterless &&
                             is_plain_count(plan, true) &&
                             !catalog_col_index_columns(table).empty();
  if (memo_plain || memo_filtered) {
    // A memo hit returns before any index is made or the query runs.
    if (auto answer = count_from_memo(plan, trimmed, memo_filtered)) return std::move(*answer);
  }

  exec::TableIndexes idx;
  if (has_table) {
    std::optional<std::string> ordered_column;
    if (!plan.select.order_by.empty()) {
      // The first ORDER BY column is chosen; otherwise the MIN or MAX column. For SELECT MAX(b)
      // FROM t with a non-unique index on b, an ordered index on b is used.
      ordered_column = plan.select.order_by.front().column;
    } else if (plan.select.aggregate == "min" || plan.select.aggregate == "max") {
      ordered_column = plan.select.aggregate_column;
    }
    if (auto column = catalog_ordered_index_column(table, ordered_column)) {
      auto it = ordered_indexes_.find(table);
      // Each table holds one ordered index; one on another column is replaced by a new, unbuilt
      // one.
      if (it == ordered_indexes_.end() || it->second.column() != *column) {
        it = ordered_indexes_.insert_or_assign(table, exec::OrderedColIndex(*column)).first;
      }
      idx.ordered = &it->second;
    }
    idx.id = &id_indexes_[table];
    std::vector<std::string> columns = catalog_col_index_columns(table);
    if (!columns.empty()) {
      idx.col = &col_indexes_.try_emplace(table, std::move(columns)).first->second;
    }
  }

  exec::SelectResult result = ZV_TRY(exec::execute_select(plan, *store_, catalog_, roots_, idx));
  if (has_table) {
    // Publishing follows the query because executing a SELECT may have built indexes.
    maybe_publish_built_indexes(table);
    if (memo_plain || memo_filtered) remember_count(plan, trimmed, memo_filtered, result);
  }
  return CursorState::from_rows(std::move(result.columns), std::move(result.rows));
}

std::optional<CursorState> Connection::count_from_memo(const plan::SelectPlan& plan,
                                                       std::string_view trimmed, bool filtered) {
  const std::string& table = plan.select.table;
  const CountMemo* memo = nullptr;
  if (filtered) {
    auto it = filtered_count_memo_.find({table, std::string(trimmed)});
    if (it != filtered_count_memo_.end()) memo = &it->second;
  } else {
    auto it = count_memo_.find(table);
    if (it != count_memo_.end()) memo = &it->second;
  }
  if (!memo) return std::nullopt;
  // A memo holds only while the table's write generation is unchanged. With a memo of generation 7
  // and count 120, a write raising it to 8 makes this a miss; the query runs and the memo is
  // replaced.
  auto generation = meta_.col_generation(*store_, table);
  // An error reading the generation counts as a miss, not a failure.
  if (!generation.ok() || generation.value() != memo->generation) return std::nullopt;
  return count_answer(plan.select, memo->count);
}

void Connection::remember_count(const plan::SelectPlan& plan, std::string_view trimmed,
                                bool filtered, const exec::SelectResult& result) {
  // Only a result of exactly one integer cell is memoised.
  if (result.rows.size() != 1 || result.rows[0].size() != 1 || !result.rows[0][0].is_integer())
    return;
  const std::string& table = plan.select.table;
  auto generation = meta_.col_generation(*store_, table);
  if (!generation.ok()) return;
  const CountMemo memo{generation.value(), result.rows[0][0].as_integer()};
  if (filtered) {
    // At 64 entries the whole filtered memo is emptied rather than evicting one entry.
    if (filtered_count_memo_.size() >= kFilteredCountMemoCapacity) filtered_count_memo_.clear();
    filtered_count_memo_.insert_or_assign({table, std::string(trimmed)}, memo);
  } else {
    count_memo_.insert_or_assign(table, memo);
  }
}

Result<CursorState> Connection::executemany(std::string_view sql, std::vector<Params> rows) {
  const plan::Statement statement = plan::classify_statement(sql);
  const std::string_view trimmed = statement.text;
  if (query_only_ && statement.writes) return err(EngineError::sql(kReadOnly));
  // Only an INSERT outside an outer transaction takes the bulk path. The prefix test is confirmed
  // by the parse, and a statement that starts with INSERT but parses as another kind is an error.
  if (statement.upper.starts_with("INSERT") && !in_explicit_txn_) {
    const std::shared_ptr<const ast::Stmt> stmt = ZV_TRY(parse_cached(trimmed));
    if (stmt->kind() != ast::Stmt::Kind::Insert)
      return err(EngineError::sql("executemany: expected an INSERT statement"));
    return executemany_bulk(*stmt, std::move(rows));
  }
  return executemany_loop(trimmed, std::move(rows));
}

Result<CursorState> Connection::executemany_bulk(const ast::Stmt& stmt, std::vector<Params> rows) {
  const ast::InsertStmt& insert = *stmt.insert();
  const std::string& table = insert.table;
  // The table's memos are erased before the insert, so none survives a partial failure.
  count_memo_.erase(table);
  std::erase_if(filtered_count_memo_,
                [&](const auto& entry) { return entry.first.first == table; });
  // Built indexes take each row as it goes in (a failure resets them to unbuilt), so that
  // no later statement has to rebuild them.
  exec::WriteResult result = ZV_TRY(exec::execute_insert_many(
      insert, *store_, meta_, catalog_, roots_, std::move(rows), write_indexes(table)));
  return CursorState::write_result(result.lastrowid, result.rowcount);
}

Result<CursorState> Connection::executemany_loop(std::string_view sql, std::vector<Params> rows) {
  const bool own_txn = !in_explicit_txn_;
  // Setting in_explicit_txn_ makes every row's execute_inner run inside this one store
  // transaction, so a failing row rolls back all earlier rows.
  if (own_txn) {
    ZV_TRY(store_result(store_->begin_write()));
    in_explicit_txn_ = true;
  }
  std::int64_t total = 0;
  for (Params& row : rows) {
    auto result = execute_inner(sql, std::move(row), std::nullopt);
    if (!result.ok()) {
      if (own_txn) (void)rollback();
      return std::move(result).take_err();
    }
    // Negative row counts add nothing: rowcounts 1, -1 and 2 total 3.
    total += std::max<std::int64_t>(0, result.value().rowcount);
  }
  // commit_outer clears the flag and then drops or publishes the indexes.
  if (own_txn) ZV_TRY(commit_outer());
  return CursorState::write_result(std::nullopt, total);
}

}  // namespace kelvoengine::conn
