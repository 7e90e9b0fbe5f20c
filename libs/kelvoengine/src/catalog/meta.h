#pragma once
// MetaTable: the engine's own tree at the fixed root page 3. It keeps everything the engine
// must find again after a restart that is not a table row:
//
//   kind word   value 2                value 3                 rows per table
//   "ddl"       Integer sequence       Text statement          appended
//   "root"      Text table name        Integer root page       appended
//   "hwm"       Text table name        Integer last vec_label  one, overwritten
//   "colgen"    Text table name        Integer generation      one, overwritten
//   "dbid"      Text database id       Integer 0               one per database
//
// Every row is a record of exactly three values; a row of another shape or kind word is
// ignored by every reader. A new row takes the largest key + 1 (1 in an empty tree).
// The in-memory maps cache the marks and generations of this connection; they are filled
// by `replay` and kept in step by the writers below. Used by one thread at a time.
// Every store failure is returned as "meta-table storage error: {store error}" (Sql kind;
// a snapshot-fence trip keeps the SnapshotFence kind).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvobrain/store.h"
#include "kelvoengine/catalog/catalog.h"
#include "kelvoengine/error.h"

namespace kelvoengine::meta {

using kelvobrain::codec::Value;
using kelvobrain::store::Store;

// Table name -> root page of its tree.
using Roots = std::map<std::string, std::uint32_t>;

inline constexpr std::uint32_t kMetaRootPage = 3;

// "meta-table storage error: {store error}", Sql kind.
EngineError store_err(const kelvobrain::StoreError& e);

// True for DROP ... and for ALTER TABLE ... DROP / RENAME (blanks normalised, case ignored).
bool ddl_is_destructive(std::string_view sql);

struct MetaRow {
  std::int64_t key = 0;
  std::vector<Value> values;
};

class MetaTable {
 public:
  // Formats page 3 as an empty leaf (in its own transaction) when it is not a tree page.
  static Result<MetaTable> open(Store& store);

  // Rebuilds catalog, roots and the mark / generation caches from the stored rows.
  Result<void> replay(Store& store, catalog::Catalog& catalog, Roots& roots);
  Result<std::int64_t> next_key(Store& store);
  // Every row decoded, in key order.
  Result<std::vector<MetaRow>> read_rows(Store& store);
  // in_txn: the caller holds a write transaction; otherwise the row commits on its own.
  Result<std::int64_t> append_row(Store& store, std::vector<Value> values, bool in_txn);
  Result<void> record_ddl(Store& store, std::string_view sql, bool in_txn);
  Result<void> record_root(Store& store, std::string_view table, std::uint32_t page, bool in_txn);
  // Creates the table's tree, records its DDL and root, then applies it to the catalog and
  // roots. IF NOT EXISTS on a known table returns its root and writes nothing.
  Result<std::uint32_t> create_table_scoped(Store& store, catalog::Catalog& catalog, Roots& roots,
                                            std::string_view sql, bool in_txn);
  // Deletes repeated DDL texts (earliest kept) unless the history holds a destructive
  // statement; the number of rows deleted.
  Result<std::uint64_t> compact_ddl_history(Store& store);

  // The next automatic vec_label of the table (mark + 1), persisted. own_txn: no
  // transaction is open and the mark commits in its own. A table without a cached mark
  // reads its mark from the store first.
  Result<std::int64_t> bump_vec_label(Store& store, std::string_view table, bool own_txn);
  // Inside the caller's write transaction, between these two calls, bump_vec_label without
  // own_txn writes a table's mark once (its first bump) and then moves only the cached mark;
  // end_label_batch writes every mark so moved. A rollback instead: forget_caches(), which
  // also ends the batch.
  void begin_label_batch();
  Result<void> end_label_batch(Store& store);
  // Raises the mark to value (never lowers it), in its own transaction.
  Result<void> set_vec_label_hwm(Store& store, std::string_view table, std::int64_t value);

  // The table's write generation (cached after the first read).
  Result<std::int64_t> col_generation(Store& store, std::string_view table);
  // generation + 1, written inside the caller's open write transaction.
  Result<std::int64_t> bump_col_generation(Store& store, std::string_view table);
  Result<void> load_col_generation_from_disk(Store& store, std::string_view table);

  // The database's identity (32 random hex digits), empty when none has been made; made
  // once by ensure_database_id (in its own transaction) and never changed.
  const std::string& database_id() const { return database_id_; }
  Result<std::string> ensure_database_id(Store& store);

  // Drops the cached marks and generations, which are read again from the store when next
  // needed: call after rolling back a transaction that may have moved them.
  void forget_caches();
  void forget_col_generation(std::string_view table);

 private:
  std::unordered_map<std::string, std::int64_t> hwm_;
  std::unordered_map<std::string, std::int64_t> hwm_keys_;
  std::unordered_map<std::string, std::int64_t> colgen_;
  std::unordered_map<std::string, std::int64_t> colgen_keys_;
  std::string database_id_;
  bool label_batch_ = false;
  // Tables whose mark row was written or checked in this batch -> whether the cached mark
  // has moved past the row since.
  std::unordered_map<std::string, bool> batch_marks_;
};

}  // namespace kelvoengine::meta
