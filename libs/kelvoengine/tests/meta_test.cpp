// The meta table: formatting page 3, replay after reopen, the duplicate and destructive
// history rules, labels and generations, and rows of the wrong shape.

#include "kelvoengine/catalog/meta.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "exec_harness.h"
#include "kelvobrain/codec.h"

namespace kelvoengine::testing {
namespace {

using meta::ddl_is_destructive;

std::string describe(const TestDb& db) {
  std::string out;
  for (const auto& [name, cols] : db.catalog.tables) {
    out += name + "(";
    for (std::size_t i = 0; i < cols.size(); ++i) out += (i ? "," : "") + cols[i].name;
    out += ")@" + std::to_string(db.roots.count(name) ? db.roots.at(name) : 0) + " ";
  }
  return out;
}

TEST(Meta, FreshStoreAndFirstRows) {
  TempDir dir;
  TestDb db(dir.file("m.db"));
  EXPECT_EQ(describe(db), "");
  EXPECT_EQ(db.meta.next_key(*db.store).value(), 1);
  ASSERT_TRUE(db.meta.record_ddl(*db.store, "CREATE INDEX i ON t (a)", false).ok());
  auto rows = db.meta.read_rows(*db.store);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(rows.value()[0].key, 1);
  EXPECT_EQ(show_value(rows.value()[0].values[1]), "0");
}

TEST(Meta, StoreErrorsKeepTheFenceKind) {
  // A caller that retries on a snapshot-fence trip must see it as such through the meta
  // table's prefix; every other store failure is an SQL error.
  const EngineError fence =
      meta::store_err(kelvobrain::StoreError::snapshot_fence("checkpoint moved"));
  EXPECT_EQ(fence.kind, EngineError::Kind::SnapshotFence);
  EXPECT_EQ(fence.message.rfind("meta-table storage error: ", 0), 0u);
  EXPECT_EQ(meta::store_err(kelvobrain::StoreError::io_errno(EIO)).kind, EngineError::Kind::Sql);
}

TEST(Meta, DatabaseIdIsMadeOnceAndReplayed) {
  TempDir dir;
  std::string id;
  {
    TestDb db(dir.file("m.db"));
    EXPECT_EQ(db.meta.database_id(), "");
    id = db.meta.ensure_database_id(*db.store).value();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(db.meta.ensure_database_id(*db.store).value(), id);
  }
  TestDb again(dir.file("m.db"));
  EXPECT_EQ(again.meta.database_id(), id);
  TempDir other_dir;
  TestDb other(other_dir.file("m.db"));
  EXPECT_NE(other.meta.ensure_database_id(*other.store).value(), id);
}

TEST(Meta, CreateTableScoped) {
  TempDir dir;
  TestDb db(dir.file("m.db"));
  auto root =
      db.meta.create_table_scoped(*db.store, db.catalog, db.roots, "CREATE TABLE t (a, b)", false);
  ASSERT_TRUE(root.ok()) << root.error().display();
  EXPECT_EQ(root.value(), 4u);
  struct Case {
    const char* sql;
    const char* result;
  };
  const Case cases[] = {
      {"CREATE TABLE IF NOT EXISTS t (x)", "4"},
      {"CREATE TABLE t (x)", "table t already exists"},
      {"CREATE TEMP TABLE u (x)",
       "cannot extract table name from DDL: \"CREATE TEMP TABLE u (x)\""},
      {"CREATE TABLE", "cannot extract table name from DDL: \"CREATE TABLE\""},
      {"create table Mixed (x)", "5"},
  };
  for (const Case& c : cases) {
    auto r = db.meta.create_table_scoped(*db.store, db.catalog, db.roots, c.sql, false);
    EXPECT_EQ(r.ok() ? std::to_string(r.value()) : r.error().display(), c.result) << c.sql;
  }
  EXPECT_EQ(describe(db), "t(a,b)@4 Mixed(x)@5 ");
}

TEST(Meta, ReplayRebuildsCatalogAndRoots) {
  TempDir dir;
  TestDb db(dir.file("m.db"));
  db.must("CREATE TABLE a (x, y)");
  db.must("CREATE TABLE b (p)");
  db.must("ALTER TABLE a ADD COLUMN z");
  db.must("CREATE INDEX a_x ON a (x)");
  db.must("ALTER TABLE b RENAME TO c");
  ASSERT_TRUE(db.meta.record_root(*db.store, "c", db.roots.at("b"), false).ok());
  const std::string before = "a(x,y,z)@4 c(p)@5 ";
  db.roots["c"] = db.roots.at("b");
  db.roots.erase("b");
  EXPECT_EQ(describe(db), before);
  db.reopen();
  EXPECT_EQ(describe(db), before);
  EXPECT_EQ(db.catalog.indexed_columns("a"), std::set<std::string>{"x"});
  EXPECT_EQ(db.meta.col_generation(*db.store, "c").value(), 0);
}

TEST(Meta, DuplicateHistoryIsAppliedOnceUnlessDestructive) {
  TempDir dir;
  TestDb db(dir.file("m.db"));
  db.must("CREATE TABLE t (a)");
  db.must("ALTER TABLE t ADD COLUMN b");
  // The same text again: skipped at replay, compacted away by VACUUM.
  ASSERT_TRUE(db.meta.record_ddl(*db.store, "ALTER TABLE t ADD COLUMN b", false).ok());
  db.reopen();
  EXPECT_EQ(describe(db), "t(a,b)@4 ");
  EXPECT_EQ(db.meta.compact_ddl_history(*db.store).value(), 1u);
  EXPECT_EQ(db.meta.compact_ddl_history(*db.store).value(), 0u);
  db.reopen();
  EXPECT_EQ(describe(db), "t(a,b)@4 ");

  // With a DROP in the history every statement is replayed; "duplicate column name" is
  // tolerated and VACUUM deletes nothing.
  ASSERT_TRUE(db.meta.record_ddl(*db.store, "ALTER TABLE t ADD COLUMN b", false).ok());
  db.must("CREATE TABLE gone (x)");
  db.must("DROP TABLE gone");
  db.reopen();
  EXPECT_EQ(describe(db), "t(a,b)@4 ");
  EXPECT_EQ(db.meta.compact_ddl_history(*db.store).value(), 0u);

  // An ALTER of a table the history never created fails the replay.
  ASSERT_TRUE(db.meta.record_ddl(*db.store, "ALTER TABLE missing ADD COLUMN q", false).ok());
  auto m = meta::MetaTable::open(*db.store);
  catalog::Catalog c;
  meta::Roots r;
  auto replayed = m.value().replay(*db.store, c, r);
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error().display(), "catalog: unknown table \"missing\" in ALTER TABLE");
}

TEST(Meta, DestructiveStatements) {
  const std::pair<const char*, bool> cases[] = {
      {"DROP TABLE t", true},
      {"  drop   table t", true},
      {"alter   table t   rename  to u", true},
      {"ALTER TABLE t DROP COLUMN c", true},
      {"ALTER TABLE t ADD COLUMN drop_count INTEGER", false},
      {"CREATE TABLE dropped (x)", false},
      {"CREATE INDEX i ON t (x)", false},
      {"DROPTABLE", false},
  };
  for (auto [sql, destructive] : cases) EXPECT_EQ(ddl_is_destructive(sql), destructive) << sql;
}

TEST(Meta, LabelsAndGenerationsSurviveReopen) {
  TempDir dir;
  TestDb db(dir.file("m.db"));
  db.must("CREATE TABLE t (a)");
  auto& store = *db.store;
  EXPECT_EQ(db.meta.bump_vec_label(store, "t", true).value(), 1);
  ASSERT_TRUE(db.meta.set_vec_label_hwm(store, "t", 100).ok());
  EXPECT_EQ(db.meta.bump_vec_label(store, "t", true).value(), 101);
  ASSERT_TRUE(db.meta.set_vec_label_hwm(store, "t", 50).ok());  // never backwards
  ASSERT_TRUE(store.begin_write().ok());
  EXPECT_EQ(db.meta.bump_col_generation(store, "t").value(), 1);
  EXPECT_EQ(db.meta.bump_col_generation(store, "t").value(), 2);
  ASSERT_TRUE(store.commit().ok());
  db.reopen();
  EXPECT_EQ(db.meta.col_generation(*db.store, "t").value(), 2);
  EXPECT_EQ(db.meta.bump_vec_label(*db.store, "t", true).value(), 102);
  // Marks and generations are one row per table however often they move.
  auto rows = db.meta.read_rows(*db.store).value();
  EXPECT_EQ(rows.size(), 4u);  // ddl, root, hwm, colgen
}

TEST(Meta, RolledBackMarkRowIsNotReusedByItsCachedKey) {
  TempDir dir;
  TestDb db(dir.file("m.db"));
  db.must("CREATE TABLE t (a)");
  auto& store = *db.store;
  // The first generation row is created inside a transaction that rolls back...
  ASSERT_TRUE(store.begin_write().ok());
  ASSERT_TRUE(db.meta.bump_col_generation(store, "t").ok());
  ASSERT_TRUE(store.rollback().ok());
  // ...and its key is taken by the next schema row, which must survive the next bump.
  db.must("CREATE INDEX t_a ON t (a)");
  ASSERT_TRUE(store.begin_write().ok());
  ASSERT_TRUE(db.meta.bump_col_generation(store, "t").ok());
  ASSERT_TRUE(store.commit().ok());
  db.reopen();
  EXPECT_EQ(db.catalog.indexed_columns("t"), std::set<std::string>{"a"});
}

TEST(Meta, RowsOfTheWrongShapeAreIgnored) {
  TempDir dir;
  TestDb db(dir.file("m.db"));
  db.must("CREATE TABLE t (a)");
  using kelvobrain::codec::encode_record;
  auto put = [&](std::vector<Value> values) {
    const std::int64_t key = db.meta.next_key(*db.store).value();
    ASSERT_TRUE(db.store->tree(meta::kMetaRootPage).insert(key, encode_record(values)).ok());
  };
  put({Value::text("ddl"), Value::integer(9)});                                    // two values
  put({Value::integer(1), Value::integer(2), Value::text("CREATE TABLE x (q)")});  // kind not Text
  put({Value::text("bogus"), Value::text("t"), Value::integer(1)});                // unknown kind
  put({Value::text("root"), Value::integer(3), Value::integer(9)});                // name not Text
  put({Value::text("hwm"), Value::text("t"), Value::text("many")});  // mark not Integer
  put({Value::text("colgen"), Value::text("t"), Value::integer(7)});
  db.reopen();
  EXPECT_EQ(describe(db), "t(a)@4 ");
  EXPECT_EQ(db.meta.col_generation(*db.store, "t").value(), 7);
  EXPECT_EQ(db.meta.bump_vec_label(*db.store, "t", true).value(), 1);
  // A row whose bytes do not decode is a storage error of the meta table.
  ASSERT_TRUE(
      db.store->tree(meta::kMetaRootPage).insert(99, kelvobrain::codec::Bytes{0x05, 0x03}).ok());
  auto rows = db.meta.read_rows(*db.store);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().display().rfind("meta-table storage error: ", 0), 0u)
      << rows.error().display();
}

}  // namespace
}  // namespace kelvoengine::testing
