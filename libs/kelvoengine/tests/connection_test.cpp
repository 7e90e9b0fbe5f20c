/*
 * End-to-end tests of Connection against a real database file. Each test opens a connection on a
 * fresh per-test path, drives it with SQL through execute_inner or executemany, and compares a
 * one-line rendering of the resulting cursor state or error. render turns a Result<CursorState>
 * into text by draining every remaining row. run_script applies render to a list of SQL/expected
 * pairs in order, so each step sees the effects of the steps before it. The tests cover statement
 * routing, persistence across reopen, batched writes, memoised counts, read-only opens, reader
 * refresh and the single-writer rule.
 */
#include "kelvoengine/conn/connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvoengine::conn {
namespace {

namespace fs = std::filesystem;

// A fresh database file in a temporary directory, removed afterwards.
class ConnectionTest : public ::testing::Test {
 protected:
  // The directory name combines the run's random seed with the test name, so different tests and
  // runs do not share a database. remove_all first ensures a directory left by an earlier run
  // starts empty.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kelvo-conn-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "t.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // On failure this records a non-fatal test failure with the error text and returns null, so
  // callers must ASSERT on the pointer before using it.
  std::unique_ptr<Connection> open() {
    auto c = Connection::open(path_);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().display());
    return c.ok() ? std::move(c).value() : nullptr;
  }

  fs::path dir_;
  std::string path_;
};

// Text is quoted and blobs collapse to the word blob, so an expected string can tell the integer 1
// from the text '1'.
std::string render(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "NULL";
    case Value::Kind::Integer:
      return std::to_string(v.as_integer());
    case Value::Kind::Real:
      return std::to_string(v.as_real());
    case Value::Kind::Text:
      return "'" + v.as_text() + "'";
    case Value::Kind::Blob:
      return "blob";
  }
  return "?";
}

// "cols: a,b | rows: (1,'x') | rc: -1" or "error: message".
std::string render(Result<CursorState> r) {
  // The result is taken by value because rendering consumes its rows through take_next.
  if (!r.ok()) return "error: " + r.error().display();
  CursorState& s = r.value();
  std::string out = "cols:";
  for (const auto& c : *s.columns) out += " " + c;
  out += " | rows:";
  // Every remaining row is drained before rowcount is appended, and lastrowid is appended only
  // when present. For example, one insert renders as rc: 1 | last: 1.
  while (s.remaining() > 0) {
    Row row = s.take_next();
    out += " (";
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      if (i > 0) out += ",";
      out += render(row.values[i]);
    }
    out += ")";
  }
  out += " | rc: " + std::to_string(s.rowcount);
  if (s.lastrowid) out += " | last: " + std::to_string(*s.lastrowid);
  return out;
}

struct Step {
  const char* sql;
  const char* expected;
};

// Each SQL runs with no parameters and std::nullopt. A failing step is reported with its SQL, but
// later steps still run against whatever state it left.
void run_script(Connection& c, std::initializer_list<Step> steps) {
  for (const Step& step : steps) {
    EXPECT_EQ(render(c.execute_inner(step.sql, {}, std::nullopt)), step.expected) << step.sql;
  }
}

// One script walks the routing branches in order, and each expectation depends on the steps before
// it. Two inserts give lastrowid 1 and 2 through the vec_label key. The open BEGIN makes BEGIN
// IMMEDIATE fail. ROLLBACK undoes the delete, so the count returns to 2. COMMIT and ROLLBACK then
// fail because no transaction is open, and the rename to t2 is what the final SELECT and DROP rely
// on.
TEST_F(ConnectionTest, StatementRouting) {
  auto c = open();
  ASSERT_TRUE(c);
  run_script(*c,
             {
                 {"CREATE TABLE t (vec_label INTEGER PRIMARY KEY, id TEXT, kind TEXT)",
                  "cols: | rows: | rc: -1"},
                 {"CREATE TABLE t (a)", "error: table t already exists"},
                 {"CREATE TABLE IF NOT EXISTS t (a)", "cols: | rows: | rc: -1"},
                 {"CREATE INDEX idx_kind ON t (kind)", "cols: | rows: | rc: -1"},
                 {"CREATE INDEX idx_kind ON t (kind)", "error: index idx_kind already exists"},
                 {"CREATE INDEX IF NOT EXISTS idx_kind ON t (kind)", "cols: | rows: | rc: -1"},
                 {"INSERT INTO t (id, kind) VALUES ('a', 'x')", "cols: | rows: | rc: 1 | last: 1"},
                 {"insert into t (id, kind) values ('b', 'x')", "cols: | rows: | rc: 1 | last: 2"},
                 {"SELECT id FROM t WHERE kind = 'x'", "cols: id | rows: ('a') ('b') | rc: -1"},
                 {"SELECT COUNT(*) FROM t", "cols: COUNT(*) | rows: (2) | rc: -1"},
                 {"SELECT COUNT(*) AS n FROM t", "cols: n | rows: (2) | rc: -1"},
                 {"  begin  ", "cols: | rows: | rc: -1"},
                 {"BEGIN IMMEDIATE", "error: cannot start a transaction within a transaction"},
                 {"DELETE FROM t WHERE id = 'a'", "cols: | rows: | rc: 1"},
                 {"SELECT COUNT(*) FROM t", "cols: COUNT(*) | rows: (1) | rc: -1"},
                 {"Rollback", "cols: | rows: | rc: -1"},
                 {"SELECT COUNT(*) FROM t", "cols: COUNT(*) | rows: (2) | rc: -1"},
                 {"COMMIT", "error: cannot commit - no transaction is active"},
                 {"ROLLBACK", "error: cannot rollback - no transaction is active"},
                 {"VACUUM;", "cols: | rows: | rc: -1"},
                 {"ANALYZE t", "cols: | rows: | rc: -1"},
                 {"PRAGMA journal_mode", "cols: journal_mode | rows: ('wal') | rc: -1"},
                 {"PRAGMA foreign_keys = 0", "cols: foreign_keys | rows: (1) | rc: -1"},
                 {"PRAGMA busy_timeout = 250", "cols: busy_timeout | rows: (250) | rc: -1"},
                 {"PRAGMA busy_timeout = x", "cols: busy_timeout | rows: (250) | rc: -1"},
                 {"PRAGMA cache_size = -2000", "cols: | rows: | rc: -1"},
                 {"PRAGMA table_info(missing)",
                  "cols: cid name type notnull dflt_value pk | rows: | rc: -1"},
                 {"PRAGMA index_list('t')",
                  "cols: seq name unique origin partial | rows: (0,'idx_kind',0,'c',0) | rc: -1"},
                 {"PRAGMA whatever", "cols: | rows: | rc: -1"},
                 {"PRAGMA query_only = on", "cols: | rows: | rc: -1"},
                 {"PRAGMA query_only", "cols: query_only | rows: (1) | rc: -1"},
                 {"UPDATE t SET kind = 'y'", "error: attempt to write a readonly database"},
                 {"PRAGMA query_only = 0", "cols: | rows: | rc: -1"},
                 {"ALTER TABLE t RENAME TO t2", "cols: | rows: | rc: -1"},
                 {"SELECT id FROM t2 WHERE id = 'b' LIMIT 1", "cols: id | rows: ('b') | rc: -1"},
                 {"DROP TABLE t2", "cols: | rows: | rc: -1"},
             });
  EXPECT_EQ(c->busy_timeout(), 250);
  EXPECT_FALSE(c->in_explicit_txn());
}

// The first connection is scoped so it closes before the reopen; a second read-write open is
// refused while another is alive.
TEST_F(ConnectionTest, SchemaAndLabelsSurviveReopen) {
  {
    auto c = open();
    ASSERT_TRUE(c);
    run_script(*c, {
                       {"CREATE TABLE t (vec_label INTEGER PRIMARY KEY, id TEXT)",
                        "cols: | rows: | rc: -1"},
                       {"CREATE TABLE u (a TEXT)", "cols: | rows: | rc: -1"},
                       {"ALTER TABLE u RENAME TO v", "cols: | rows: | rc: -1"},
                       {"INSERT INTO t (id) VALUES ('a')", "cols: | rows: | rc: 1 | last: 1"},
                   });
    // Raising t's label high-water mark to 10 makes the next insert after reopen receive 11 rather
    // than 2, so the mark itself is persisted.
    ASSERT_TRUE(c->set_vec_label_hwm("t", 10).ok());
  }
  auto c = open();
  ASSERT_TRUE(c);
  // After reopen the renamed table answers as v and the old name u is unknown to the catalog, so
  // the rename was persisted too.
  run_script(*c, {
                     {"INSERT INTO t (id) VALUES ('b')", "cols: | rows: | rc: 1 | last: 11"},
                     {"INSERT INTO v (a) VALUES ('x')", "cols: | rows: | rc: 1"},
                     {"SELECT a FROM v", "cols: a | rows: ('x') | rc: -1"},
                     {"SELECT * FROM u", "error: catalog: unknown table \"u\""},
                 });
}

// executemany reports the summed rowcount. Outside a transaction an INSERT batch is
// all-or-nothing: after the failed bad batch the table still holds the first 5 rows and no row z.
TEST_F(ConnectionTest, ExecutemanyBulkAndLoopPaths) {
  auto c = open();
  ASSERT_TRUE(c);
  run_script(*c, {{"CREATE TABLE t (k TEXT NOT NULL, n INTEGER)", "cols: | rows: | rc: -1"}});
  std::vector<Params> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back({Value::text("k" + std::to_string(i)), Value::integer(i)});
  EXPECT_EQ(render(c->executemany("INSERT INTO t (k, n) VALUES (?, ?)", rows)),
            "cols: | rows: | rc: 5");
  // A failing row outside a transaction leaves no row of the batch.
  std::vector<Params> bad = {{Value::text("z"), Value::integer(9)},
                             {Value::null(), Value::integer(9)}};
  EXPECT_EQ(render(c->executemany("INSERT INTO t (k, n) VALUES (?, ?)", bad)),
            "error: NOT NULL constraint failed: t.k");
  // Loop path: not an INSERT; affected rows are summed.
  std::vector<Params> updates = {{Value::integer(0)}, {Value::integer(1)}, {Value::integer(99)}};
  // Parameters 0 and 1 each match one row and 99 matches none, giving a total of 2.
  EXPECT_EQ(render(c->executemany("UPDATE t SET n = 100 WHERE n = ?", updates)),
            "cols: | rows: | rc: 2");
  // With no parameter rows nothing is executed, so even a SELECT renders no columns and rowcount
  // 0.
  EXPECT_EQ(render(c->executemany("SELECT * FROM t", {})), "cols: | rows: | rc: 0");
  // Inside an outer transaction the INSERT goes through the loop as well.
  run_script(*c, {{"BEGIN", "cols: | rows: | rc: -1"}});
  // Inside a transaction the failed batch keeps its first row z and leaves the transaction open.
  // The COMMIT then brings the count to 6, that is 5 + 1.
  EXPECT_EQ(render(c->executemany("INSERT INTO t (k, n) VALUES (?, ?)", bad)),
            "error: NOT NULL constraint failed: t.k");
  EXPECT_TRUE(c->in_explicit_txn());
  run_script(*c, {
                     {"COMMIT", "cols: | rows: | rc: -1"},
                     {"SELECT COUNT(*) FROM t", "cols: COUNT(*) | rows: (6) | rc: -1"},
                     {"SELECT n FROM t WHERE k = 'z'", "cols: n | rows: (9) | rc: -1"},
                 });
}

// A repeated COUNT(*), both whole-table and with the indexed WHERE, must be answered from a memo
// without visiting cells or doing a full scan. The script afterwards shows the memo following the
// write generation. An insert raises the count to 2, an insert inside BEGIN shows 3, and ROLLBACK
// brings it back to 2.
TEST_F(ConnectionTest, CountMemosFollowTheWriteGeneration) {
  auto c = open();
  ASSERT_TRUE(c);
  run_script(*c, {
                     {"CREATE TABLE t (id TEXT, kind TEXT)", "cols: | rows: | rc: -1"},
                     {"CREATE INDEX idx_kind ON t (kind)", "cols: | rows: | rc: -1"},
                     {"INSERT INTO t (id, kind) VALUES ('a', 'x')", "cols: | rows: | rc: 1"},
                 });
  Store& store = c->store();
  for (const char* sql : {"SELECT COUNT(*) FROM t", "SELECT COUNT(*) FROM t WHERE kind = 'x'"}) {
    EXPECT_EQ(render(c->execute_inner(sql, {}, std::nullopt)),
              "cols: COUNT(*) | rows: (1) | rc: -1");
    // The counters are cleared after the first run so they measure only the repeat.
    store.reset_cells_visited_count();
    store.reset_full_scan_count();
    EXPECT_EQ(render(c->execute_inner(sql, {}, std::nullopt)),
              "cols: COUNT(*) | rows: (1) | rc: -1");
    EXPECT_EQ(store.cells_visited_count(), 0u) << sql;
    EXPECT_EQ(store.full_scan_count(), 0u) << sql;
  }
  run_script(*c,
             {
                 {"INSERT INTO t (id, kind) VALUES ('b', 'x')", "cols: | rows: | rc: 1"},
                 {"SELECT COUNT(*) FROM t", "cols: COUNT(*) | rows: (2) | rc: -1"},
                 {"SELECT COUNT(*) FROM t WHERE kind = 'x'", "cols: COUNT(*) | rows: (2) | rc: -1"},
                 {"BEGIN", "cols: | rows: | rc: -1"},
                 {"INSERT INTO t (id, kind) VALUES ('c', 'x')", "cols: | rows: | rc: 1"},
                 {"SELECT COUNT(*) FROM t", "cols: COUNT(*) | rows: (3) | rc: -1"},
                 {"ROLLBACK", "cols: | rows: | rc: -1"},
                 {"SELECT COUNT(*) FROM t", "cols: COUNT(*) | rows: (2) | rc: -1"},
             });
}

TEST_F(ConnectionTest, ReadOnlyOpenRefusesWrites) {
  {
    auto c = open();
    ASSERT_TRUE(c);
    run_script(*c, {{"CREATE TABLE t (a TEXT)", "cols: | rows: | rc: -1"},
                    {"INSERT INTO t (a) VALUES ('x')", "cols: | rows: | rc: 1"}});
  }
  // The read-only connection refuses INSERT, DROP and executemany with the readonly error. It
  // reports query_only as 1 and still reads the committed row.
  auto ro = Connection::open_read_only(path_);
  ASSERT_TRUE(ro.ok());
  Connection& c = *ro.value();
  run_script(c,
             {
                 {"INSERT INTO t (a) VALUES ('y')", "error: attempt to write a readonly database"},
                 {"DROP TABLE t", "error: attempt to write a readonly database"},
                 {"PRAGMA query_only", "cols: query_only | rows: (1) | rc: -1"},
                 {"SELECT a FROM t", "cols: a | rows: ('x') | rc: -1"},
             });
  EXPECT_EQ(render(c.executemany("INSERT INTO t (a) VALUES (?)", {{Value::text("z")}})),
            "error: attempt to write a readonly database");
}

TEST_F(ConnectionTest, RefreshWhoseSchemaReadFailsAnswersNothingStale) {
  auto writer = open();
  ASSERT_TRUE(writer);
  run_script(*writer, {{"CREATE TABLE t (a TEXT)", "cols: | rows: | rc: -1"},
                       {"INSERT INTO t (a) VALUES ('x')", "cols: | rows: | rc: 1"}});
  // The reader opens while the writer is still alive, so a read-only connection is not refused as
  // a second writer.
  auto ro = Connection::open_read_only(path_);
  ASSERT_TRUE(ro.ok());
  Connection& reader = *ro.value();
  // A schema history the reader cannot replay lands together with a new row.
  auto meta = meta::MetaTable::open(writer->store());
  ASSERT_TRUE(meta.ok());
  const std::int64_t bad =
      meta.value()
          .append_row(writer->store(),
                      {Value::text("ddl"), Value::integer(99), Value::text("CREATE GARBAGE")},
                      false)
          .value();
  run_script(*writer, {{"INSERT INTO t (a) VALUES ('y')", "cols: | rows: | rc: 1"}});
  // Refresh fails because the schema history cannot be replayed. The next query must then error
  // rather than answer the old count of 1 from stale schema or memos.
  EXPECT_FALSE(reader.refresh_read_view().ok());
  // Neither the old schema nor the old memos answer over the new snapshot.
  EXPECT_EQ(
      render(reader.execute_inner("SELECT COUNT(*) FROM t", {}, std::nullopt)).rfind("error", 0),
      0u);
  // Deleting the bad meta row in its own write transaction makes the history replayable. Refresh
  // then succeeds and the reader sees both rows.
  ASSERT_TRUE(writer->store().begin_write().ok());
  ASSERT_TRUE(writer->store().tree(meta::kMetaRootPage).delete_key(bad).ok());
  ASSERT_TRUE(writer->store().commit().ok());
  auto moved = reader.refresh_read_view();
  ASSERT_TRUE(moved.ok()) << moved.error().display();
  run_script(reader, {{"SELECT COUNT(*) FROM t", "cols: COUNT(*) | rows: (2) | rc: -1"}});
}

// While the first read-write connection is alive, a second open on the same file fails with an Io
// error kind.
TEST_F(ConnectionTest, SecondWriterIsRefusedWhileTheFirstIsOpen) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = Connection::open(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, EngineError::Kind::Io);
}

}  // namespace
}  // namespace kelvoengine::conn
