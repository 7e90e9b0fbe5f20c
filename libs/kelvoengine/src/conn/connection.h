#pragma once
// Connection: one open database (the page store, the schema replayed from the meta table,
// the per-table in-memory indexes, two COUNT(*) memos, the parse cache and the transaction
// state) and the single entry point for SQL text. A statement's kind is decided once from
// its text (plan::classify_statement) and routed on: transaction control, VACUUM/ANALYZE/
// REINDEX, PRAGMA and schema statements here; the rest parsed (through the cache) and
// dispatched to the executors.
//
// Thread use: a connection is single-threaded; the Python layer serialises every call
// through its own mutex. The only process-wide state reached from here is the read-model
// registries (read_models.h), each behind its own mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvobrain/store.h"
#include "kelvoengine/catalog/catalog.h"
#include "kelvoengine/catalog/meta.h"
#include "kelvoengine/conn/cursor_state.h"
#include "kelvoengine/conn/read_models.h"
#include "kelvoengine/conn/stmt_cache.h"
#include "kelvoengine/error.h"
#include "kelvoengine/exec/col_index.h"
#include "kelvoengine/exec/conflict_index.h"
#include "kelvoengine/exec/id_index.h"
#include "kelvoengine/exec/ordered_index.h"
#include "kelvoengine/exec/select.h"
#include "kelvoengine/exec/write.h"
#include "kelvoengine/plan/plan.h"
#include "kelvoengine/plan/statement.h"

namespace kelvoengine::conn {

using kelvobrain::store::Store;
using Params = std::vector<Value>;
using exec::NamedParams;

class Connection {
 public:
  // Writer open: takes the store's advisory lock.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);
  // Read-only open: no lock; sees the last committed state.
  static Result<std::unique_ptr<Connection>> open_read_only(const std::string& path);
  static Result<std::unique_ptr<Connection>> from_store(std::unique_ptr<Store> store,
                                                        bool read_only);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // One statement with positional or named parameters (the binder decides which are used).
  Result<CursorState> execute_inner(std::string_view sql, Params positional,
                                    std::optional<NamedParams> named);
  // One statement run once per parameter row; an INSERT outside a transaction runs as one
  // bulk insert in one store transaction.
  Result<CursorState> executemany(std::string_view sql, std::vector<Params> rows);

  // The outer transaction, as the Python methods commit() and rollback() see it.
  Result<void> commit();
  Result<void> rollback();

  Result<CursorState> execute_pragma(std::string_view sql, std::string_view upper);
  Result<void> run_create_table(std::string_view sql);
  Result<void> run_ddl_passthrough(std::string_view sql);
  Result<std::shared_ptr<const ast::Stmt>> parse_cached(std::string_view sql) {
    return stmt_cache_.parse_cached(sql);
  }

  // The table's label high-water mark raised to `value`, persisted (never lowered).
  Result<void> set_vec_label_hwm(const std::string& table, std::int64_t value);
  // True when the table's column / id index exists on this connection and is built.
  bool col_index_ready(const std::string& table) const;
  bool id_index_ready(const std::string& table) const;

  // The table's declared-index columns (unique or not), sorted.
  std::vector<std::string> catalog_col_index_columns(const std::string& table) const;
  // `column` when it carries a declared index that is not UNIQUE; absent otherwise.
  std::optional<std::string> catalog_ordered_index_column(
      const std::string& table, const std::optional<std::string>& column) const;

  // Read models (read_models.cpp): build, publish, export, adopt, and move a read-only
  // connection to the newest commit (true when its snapshot moved).
  Result<void> ensure_read_model_built(const std::string& table);
  Result<void> publish_read_models();
  std::vector<SnapshotEntry> export_built_indexes();
  void adopt_built_indexes(const std::vector<SnapshotEntry>& entries);
  Result<bool> refresh_read_view();
  // Writes the column-index sidecar beside the database (sidecar.cpp).
  Result<void> persist_col_indexes();
  // The database path as the store holds it.
  const std::string& path() const;

  bool in_explicit_txn() const { return in_explicit_txn_; }
  bool read_only() const { return read_only_; }
  bool query_only() const { return query_only_; }
  std::int64_t busy_timeout() const { return busy_timeout_; }
  Store& store() { return *store_; }
  const StmtCache& stmt_cache() const { return stmt_cache_; }

 private:
  // (write generation, row count) of a memoised COUNT(*).
  struct CountMemo {
    std::int64_t generation = 0;
    std::int64_t count = 0;
  };
  static constexpr std::size_t kFilteredCountMemoCapacity = 64;

  Connection(std::unique_ptr<Store> store, meta::MetaTable meta, bool read_only);

  // Steps 5 to 8 of the statement entry, after the fence and read-only checks.
  Result<CursorState> route(const plan::Statement& statement, Params positional,
                            std::optional<NamedParams> named);
  Result<CursorState> begin_outer();
  Result<CursorState> commit_outer();
  Result<CursorState> rollback_outer();
  Result<CursorState> dispatch(std::string_view trimmed, Params positional,
                               std::optional<NamedParams> named);
  Result<CursorState> run_select(std::string_view trimmed, std::shared_ptr<const ast::Stmt> select,
                                 Params positional, std::optional<NamedParams> named);
  // Table-level memo of a COUNT(*) plan; nullopt when the plan has another shape.
  std::optional<CursorState> count_from_memo(const plan::SelectPlan& plan, std::string_view trimmed,
                                             bool filtered);
  void remember_count(const plan::SelectPlan& plan, std::string_view trimmed, bool filtered,
                      const exec::SelectResult& result);
  // The indexes a writing statement on `table` maintains.
  exec::TableIndexes write_indexes(const std::string& table);
  // An INSERT outside an outer transaction: the executor runs inside one store transaction
  // that this commits (or rolls back, restoring the committed schema state, on a failure).
  Result<CursorState> insert_in_one_transaction(const ast::InsertStmt& stmt, exec::Params params);
  // The writing statement's result; txn_dirty is set inside an outer transaction.
  Result<CursorState> finish_write(Result<exec::WriteResult> result);
  Result<CursorState> executemany_bulk(const ast::Stmt& stmt, std::vector<Params> rows);
  Result<CursorState> executemany_loop(std::string_view sql, std::vector<Params> rows);
  Result<CursorState> vacuum();
  // Rebuilds catalog, roots and the meta caches from the committed meta table; on an
  // error the connection keeps what it had.
  Result<void> reload_schema();
  // Empties the per-table indexes and both COUNT(*) memos.
  void drop_table_structures();
  // Drops every in-memory structure of one table.
  void forget_table(const std::string& table);

  // Read models handed between connections (read_models.cpp, sidecar.cpp).
  void serve_pending_publishes();
  void publish_due_table(const std::string& table);
  void publish_indexes_on_demand();
  void maybe_publish_built_indexes(const std::string& table);
  void adopt_sidecar_indexes();
  void adopt_from_built_cache_or_demand();

  std::unique_ptr<Store> store_;
  catalog::Catalog catalog_;
  meta::MetaTable meta_;
  meta::Roots roots_;
  std::map<std::string, exec::IdIndex> id_indexes_;
  std::map<std::string, exec::ConflictIndex> conflict_indexes_;
  std::map<std::string, exec::ColIndex> col_indexes_;
  std::map<std::string, exec::OrderedColIndex> ordered_indexes_;
  std::map<std::string, CountMemo> count_memo_;
  std::map<std::pair<std::string, std::string>, CountMemo> filtered_count_memo_;
  StmtCache stmt_cache_;
  std::int64_t busy_timeout_ = 0;
  bool in_explicit_txn_ = false;
  // Inside an outer transaction: a statement failed or the schema changed, so the in-memory
  // indexes may not match what the transaction commits; they are dropped at its end.
  bool txn_dirty_ = false;
  // Read-only: the snapshot moved but its schema could not be read; every statement reloads
  // it first, and nothing is answered from the previous snapshot's schema or indexes.
  bool view_stale_ = false;
  bool query_only_;
  bool read_only_;
};

}  // namespace kelvoengine::conn
