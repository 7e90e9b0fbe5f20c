/*
 * Opens a database connection and runs every SQL statement through one fixed sequence. The text is
 * classified once. A writer outside an outer transaction serves pending publishes, and a read-only
 * connection first rechecks its snapshot fence and reloads a stale schema. Writes are refused when
 * the connection is read-only or query-only, and everything else is routed by statement kind.
 * Opening wraps a store, replays the meta table into the catalog and roots, and adopts indexes
 * from a sidecar or cache. The outer transaction lives in in_explicit_txn_ and txn_dirty_: its end
 * either drops every per-table index and COUNT(*) memo (dirty) or publishes indexes (clean).
 */
#include "kelvoengine/conn/connection.h"

#include <utility>

#include "kelvoengine/conn/sql_text.h"
#include "kelvoengine/conn/store_access.h"
#include "kelvoengine/conn/store_result.h"
#include "kelvoengine/text/ascii.h"
#include "kelvoengine/text/white_space.h"

namespace kelvoengine::conn {

namespace {

// Returned when a statement classified as writing reaches a read-only or query-only connection.
constexpr const char* kReadOnly = "attempt to write a readonly database";

}  // namespace

Connection::Connection(std::unique_ptr<Store> store, meta::MetaTable meta, bool read_only)
    : store_(std::move(store)),
      meta_(std::move(meta)),
      query_only_(read_only),
      read_only_(read_only) {}

Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  // A failure to open the store returns before any connection exists.
  return from_store(ZV_TRY(open_store(path, false)), false);
}

Result<std::unique_ptr<Connection>> Connection::open_read_only(const std::string& path) {
  return from_store(ZV_TRY(open_store(path, true)), true);
}

Result<std::unique_ptr<Connection>> Connection::from_store(std::unique_ptr<Store> store,
                                                           bool read_only) {
  // On an error the store (and with it the file and lock) is closed as it goes out of scope.
  meta::MetaTable meta = ZV_TRY(meta::MetaTable::open(*store));
  // The constructor is private, so the object is made with new rather than std::make_unique.
  std::unique_ptr<Connection> c(new Connection(std::move(store), std::move(meta), read_only));
  // Replay runs once the connection owns the store and meta table, so an error here destroys c and
  // with it the store.
  ZV_TRY(c->meta_.replay(*c->store_, c->catalog_, c->roots_));
  // The database's identity is made by its first writer, so that copies of the file carry
  // it and a sidecar can be matched to the database it was taken from.
  if (!read_only && c->meta_.database_id().empty()) ZV_TRY(c->meta_.ensure_database_id(*c->store_));
  // Both modes adopt sidecar indexes; only a read-only connection goes on to adopt from the built
  // cache or on demand.
  c->adopt_sidecar_indexes();
  if (read_only) c->adopt_from_built_cache_or_demand();
  return c;
}

Result<CursorState> Connection::execute_inner(std::string_view sql, Params positional,
                                              std::optional<NamedParams> named) {
  // Classification comes before every check, so the write test and the routing both use the same
  // trimmed text and kind.
  const plan::Statement statement = plan::classify_statement(sql);
  if (!read_only_ && !in_explicit_txn_) serve_pending_publishes();
  // A fence error aborts the statement before anything is read.
  if (read_only_) ZV_TRY(revalidate_snapshot_fence(*store_));
  // The flag is cleared only after a successful reload; if ZV_TRY returns early it stays set and
  // the next statement retries.
  if (view_stale_) {
    ZV_TRY(reload_schema());
    view_stale_ = false;
  }
  // The refusal comes after the fence and reload, so a refused statement on a read-only connection
  // may still have moved its snapshot.
  if ((read_only_ || query_only_) && statement.writes) return err(EngineError::sql(kReadOnly));
  return route(statement, std::move(positional), std::move(named));
}

Result<CursorState> Connection::route(const plan::Statement& statement, Params positional,
                                      std::optional<NamedParams> named) {
  using Kind = plan::StatementKind;
  // Every kind here is handled without the parser; only Parsed falls through to dispatch.
  switch (statement.kind) {
    case Kind::Begin:
      return begin_outer();
    case Kind::Commit:
      return commit_outer();
    case Kind::Rollback:
      return rollback_outer();
    case Kind::Vacuum:
      return vacuum();
    case Kind::Ignored:
      return CursorState::empty();
    case Kind::Pragma:
      return execute_pragma(statement.text, statement.upper);
    case Kind::SchemaChange:
      // Marking the transaction dirty makes its commit drop the in-memory structures instead of
      // publishing them.
      if (in_explicit_txn_) txn_dirty_ = true;  // the schema the indexes follow may change
      ZV_TRY(run_ddl_passthrough(statement.text));
      return CursorState::empty();
    case Kind::CreateTable:
      if (in_explicit_txn_) txn_dirty_ = true;
      ZV_TRY(run_create_table(statement.text));
      return CursorState::empty();
    case Kind::Parsed:
      break;
  }
  return dispatch(statement.text, std::move(positional), std::move(named));
}

Result<CursorState> Connection::begin_outer() {
  if (in_explicit_txn_)
    return err(EngineError::sql("cannot start a transaction within a transaction"));
  // The flags change only after the store has begun its write, so a failed begin leaves the
  // connection outside any transaction.
  ZV_TRY(store_result(store_->begin_write()));
  in_explicit_txn_ = true;
  txn_dirty_ = false;
  return CursorState::empty();
}

Result<CursorState> Connection::commit_outer() {
  if (!in_explicit_txn_) return err(EngineError::sql("cannot commit - no transaction is active"));
  // On a failed store commit the flag stays set and the transaction remains open.
  ZV_TRY(store_result(store_->commit()));
  in_explicit_txn_ = false;
  if (txn_dirty_) {
    drop_table_structures();
  } else {
    publish_indexes_on_demand();
  }
  txn_dirty_ = false;
  return CursorState::empty();
}

Result<CursorState> Connection::rollback_outer() {
  if (!in_explicit_txn_) return err(EngineError::sql("cannot rollback - no transaction is active"));
  ZV_TRY(rollback());
  return CursorState::empty();
}

// Unlike commit_outer, this raises no error without an outer transaction; it still runs the
// drop-or-publish step.
Result<void> Connection::commit() {
  if (in_explicit_txn_) {
    ZV_TRY(store_result(store_->commit()));
    in_explicit_txn_ = false;
  }
  if (txn_dirty_) {
    drop_table_structures();
  } else {
    publish_indexes_on_demand();
  }
  txn_dirty_ = false;
  return {};
}

Result<void> Connection::rollback() {
  kelvobrain::Result<void> rolled;
  // Without an outer transaction nothing is rolled back in the store, but the dirty flag is still
  // cleared and the structures still dropped.
  if (in_explicit_txn_) {
    rolled = store_->rollback();
    in_explicit_txn_ = false;
    // Schema changes, label marks and generations made inside the transaction are gone
    // from the store: rebuild the in-memory schema and caches from what is committed.
    if (rolled.ok()) (void)reload_schema();
  }
  txn_dirty_ = false;
  // Structures are dropped on every path, since they may hold writes the rollback undid.
  drop_table_structures();
  return store_result(std::move(rolled));
}

Result<void> Connection::reload_schema() {
  // Everything is built into locals and assigned only after both open and replay succeed, so an
  // error leaves the members untouched.
  meta::MetaTable meta = ZV_TRY(meta::MetaTable::open(*store_));
  catalog::Catalog catalog;
  meta::Roots roots;
  ZV_TRY(meta.replay(*store_, catalog, roots));
  meta_ = std::move(meta);
  catalog_ = std::move(catalog);
  roots_ = std::move(roots);
  return {};
}

// The parse cache is left as it is; only table structures and memos go.
void Connection::drop_table_structures() {
  id_indexes_.clear();
  conflict_indexes_.clear();
  col_indexes_.clear();
  ordered_indexes_.clear();
  count_memo_.clear();
  filtered_count_memo_.clear();
}

void Connection::forget_table(const std::string& table) {
  id_indexes_.erase(table);
  col_indexes_.erase(table);
  conflict_indexes_.erase(table);
  ordered_indexes_.erase(table);
  count_memo_.erase(table);
  // Filtered memo keys are (table, SQL text) pairs, so entries are matched on the pair's first
  // element.
  std::erase_if(filtered_count_memo_,
                [&](const auto& entry) { return entry.first.first == table; });
}

Result<void> Connection::set_vec_label_hwm(const std::string& table, std::int64_t value) {
  return meta_.set_vec_label_hwm(*store_, table, value);
}

bool Connection::col_index_ready(const std::string& table) const {
  // find is used so that asking never creates a map entry.
  auto it = col_indexes_.find(table);
  return it != col_indexes_.end() && it->second.built();
}

bool Connection::id_index_ready(const std::string& table) const {
  auto it = id_indexes_.find(table);
  return it != id_indexes_.end() && it->second.built();
}

std::vector<std::string> Connection::catalog_col_index_columns(const std::string& table) const {
  const std::set<std::string> columns = catalog_.indexed_columns(table);
  // Coming from a std::set, the columns are sorted and without duplicates.
  return {columns.begin(), columns.end()};
}

std::optional<std::string> Connection::catalog_ordered_index_column(
    const std::string& table, const std::optional<std::string>& column) const {
  if (!column) return std::nullopt;
  auto it = catalog_.indexes.find(table);
  if (it == catalog_.indexes.end()) return std::nullopt;
  // The first non-unique index on the column wins, and UNIQUE ones are skipped: with indexes {a
  // UNIQUE} the answer is nullopt, while {a UNIQUE, a} gives "a".
  for (const catalog::IndexMeta& index : it->second) {
    if (index.column == *column && !index.unique) return column;
  }
  return std::nullopt;
}

}  // namespace kelvoengine::conn
