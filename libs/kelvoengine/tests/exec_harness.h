#pragma once
// A small stand-in for the engine connection in execution tests: one store file in a
// temporary directory, its meta table, catalog and roots, and per-table indexes chosen the
// way the connection chooses them. SQL goes through the real parser, planner and executors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ast_show.h"
#include "kelvobrain/io.h"
#include "kelvobrain/store.h"
#include "kelvoengine/catalog/meta.h"
#include "kelvoengine/exec/select.h"
#include "kelvoengine/exec/write.h"
#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/parser/parser.h"
#include "kelvoengine/plan/plan.h"
#include "kelvoengine/text/ascii.h"

namespace kelvoengine::testing {

using exec::AccessPath;
using kelvobrain::codec::Value;

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  // Under /dev/shm when present: real files, without waiting for a disk on every commit.
  TempDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "kelvoengine-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Rows as one line of text, for comparisons and messages.
inline std::string show_rows(const std::vector<std::vector<Value>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += "(";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + show_value(row[i]);
    out += ")";
  }
  return out;
}

class TestDb {
 public:
  // Opens (creating) the store at path, optionally through a simulated file system.
  explicit TestDb(std::string path, kelvobrain::io::FileSystem* fs = nullptr)
      : path_(std::move(path)) {
    open(fs);
  }

  void open(kelvobrain::io::FileSystem* fs = nullptr) {
    auto s =
        fs ? kelvobrain::store::Store::open(path_, *fs) : kelvobrain::store::Store::open(path_);
    ASSERT_TRUE(s.ok()) << s.error().display();
    store = std::move(s).value();
    auto m = meta::MetaTable::open(*store);
    ASSERT_TRUE(m.ok()) << m.error().display();
    meta = std::move(m).value();
    catalog = {};
    roots.clear();
    drop_indexes();
    auto r = meta.replay(*store, catalog, roots);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  void reopen(kelvobrain::io::FileSystem* fs = nullptr) {
    store.reset();
    open(fs);
  }

  void drop_indexes() {
    ids.clear();
    cols.clear();
    conflicts.clear();
    ordered.clear();
  }
  // Every index of every table back to unbuilt (a connection that has not used them yet).
  void unbuild_indexes() {
    for (auto& [t, ix] : ids) ix.invalidate();
    for (auto& [t, ix] : cols) ix.reset();
    for (auto& [t, ix] : conflicts) ix.reset();
    for (auto& [t, ix] : ordered) ix.reset();
  }

  // Schema statements: CREATE TABLE through the meta table, the others applied and recorded.
  Result<void> ddl(const std::string& sql) {
    const std::string upper = text::ascii_upper(sql);
    if (upper.rfind("CREATE TABLE", 0) == 0) {
      ZV_TRY(meta.create_table_scoped(*store, catalog, roots, sql, in_txn));
      return {};
    }
    const ast::Stmt stmt = ZV_TRY(parser::parse(sql));
    ZV_TRY(catalog.apply_ddl(stmt));
    ZV_TRY(meta.record_ddl(*store, sql, in_txn));
    drop_indexes();
    return {};
  }
  void must(const std::string& sql) {
    auto r = ddl(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
  }

  exec::TableIndexes indexes_for(const std::string& table, const ast::SelectStmt* select) {
    exec::TableIndexes ix;
    if (!use_indexes) return ix;
    ix.id = &ids[table];
    ix.conflict = &conflicts[table];
    const std::set<std::string> indexed = catalog.indexed_columns(table);
    if (!indexed.empty()) {
      auto it = cols.find(table);
      if (it == cols.end())
        it = cols.emplace(table, exec::ColIndex({indexed.begin(), indexed.end()})).first;
      ix.col = &it->second;
    }
    // The ordered column: the ORDER BY column, else a MIN / MAX column, when it carries a
    // declared index that is not UNIQUE.
    std::optional<std::string> want;
    if (select) {
      if (!select->order_by.empty())
        want = select->order_by[0].column;
      else if (select->aggregate == "min" || select->aggregate == "max")
        want = select->aggregate_column;
    }
    if (want) {
      bool plain_index = false;
      if (auto it = catalog.indexes.find(table); it != catalog.indexes.end())
        for (const auto& ixm : it->second)
          if (ixm.column == *want && !ixm.unique) plain_index = true;
      if (plain_index) {
        auto it = ordered.find(table);
        if (it == ordered.end() || it->second.column() != *want)
          it = ordered.insert_or_assign(table, exec::OrderedColIndex(*want)).first;
      }
    }
    if (auto it = ordered.find(table); it != ordered.end()) ix.ordered = &it->second;
    return ix;
  }

  Result<exec::SelectResult> select(const std::string& sql, std::vector<Value> params = {},
                                    AccessPath* path = nullptr) {
    auto stmt = std::make_shared<const ast::Stmt>(ZV_TRY(parser::parse(sql)));
    if (!stmt->select()) return err(EngineError::sql("not a SELECT: " + sql));
    plan::SelectPlan plan =
        ZV_TRY(plan::plan_select(stmt, catalog, std::move(params), std::nullopt));
    AccessPath taken{};
    auto out = exec::execute_select_instrumented(
        plan, *store, catalog, roots, indexes_for(stmt->select()->table, stmt->select()), taken);
    if (path) *path = taken;
    return out;
  }

  Result<exec::WriteResult> write(const std::string& sql, std::vector<Value> params = {}) {
    const ast::Stmt stmt = ZV_TRY(parser::parse(sql));
    exec::Params p{std::move(params), std::nullopt};
    if (const auto* s = stmt.insert())
      return exec::execute_insert(*s, *store, meta, catalog, roots, std::move(p), in_txn,
                                  indexes_for(s->table, nullptr));
    if (const auto* s = stmt.update())
      return exec::execute_update(*s, *store, meta, catalog, roots, std::move(p), in_txn,
                                  indexes_for(s->table, nullptr));
    if (const auto* s = stmt.del())
      return exec::execute_delete(*s, *store, meta, catalog, roots, std::move(p), in_txn,
                                  indexes_for(s->table, nullptr));
    return err(EngineError::sql("not a write: " + sql));
  }
  void must_write(const std::string& sql, std::vector<Value> params = {}) {
    auto r = write(sql, std::move(params));
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
  }

  // Rows of a SELECT as text, or "error: ..." .
  std::string rows(const std::string& sql, std::vector<Value> params = {},
                   AccessPath* path = nullptr) {
    auto r = select(sql, std::move(params), path);
    if (!r.ok()) return "error: " + r.error().display();
    return show_rows(r.value().rows);
  }

  void begin() {
    ASSERT_TRUE(store->begin_write().ok());
    in_txn = true;
  }
  void commit() {
    ASSERT_TRUE(store->commit().ok());
    in_txn = false;
  }
  // The connection drops its indexes at ROLLBACK.
  void rollback() {
    ASSERT_TRUE(store->rollback().ok());
    in_txn = false;
    drop_indexes();
  }

  std::unique_ptr<kelvobrain::store::Store> store;
  meta::MetaTable meta;
  catalog::Catalog catalog;
  meta::Roots roots;
  std::map<std::string, exec::IdIndex> ids;
  std::map<std::string, exec::ColIndex> cols;
  std::map<std::string, exec::ConflictIndex> conflicts;
  std::map<std::string, exec::OrderedColIndex> ordered;
  bool use_indexes = true;
  bool in_txn = false;

 private:
  std::string path_;
};

}  // namespace kelvoengine::testing
