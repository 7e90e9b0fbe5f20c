// INSERT, UPDATE and DELETE: conflict clauses, labels, row keys, write generations and the
// upkeep of the in-memory indexes.

#include <gtest/gtest.h>

#include "exec_harness.h"

namespace kelvoengine::testing {
namespace {

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override { db = std::make_unique<TestDb>(dir.file("w.db")); }

  // Returns -1 when the lookup fails, after EXPECT_TRUE has already recorded the failure.
  std::int64_t generation(const std::string& table) {
    auto g = db->meta.col_generation(*db->store, table);
    EXPECT_TRUE(g.ok());
    return g.ok() ? g.value() : -1;
  }
  // Renders a write outcome as text, for example "rowcount 1 lastrowid 1"; lastrowid is appended
  // only when the result carries one.
  std::string write_text(const std::string& sql, std::vector<Value> params = {}) {
    auto r = db->write(sql, std::move(params));
    if (!r.ok()) return "error: " + r.error().display();
    std::string out = "rowcount " + std::to_string(r.value().rowcount);
    if (r.value().lastrowid) out += " lastrowid " + std::to_string(*r.value().lastrowid);
    return out;
  }

  TempDir dir;
  std::unique_ptr<TestDb> db;
};

TEST_F(WriteTest, ConflictClauses) {
  // The loop below replaces this database, so this table only gives the first database a schema.
  db->must("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER, k2 TEXT)");
  struct Step {
    const char* sql;
    const char* result;
    const char* rows;  // SELECT rowid, k, v FROM t afterwards
  };
  // Worked points: rowid 3 is reused after its row is deleted; NULL keys never conflict, so both
  // NULL inserts land; OR REPLACE keeps the old rowid but replaces the whole row, so the last step
  // leaves v NULL; DO UPDATE and a first DO NOTHING each report one row, and a second DO NOTHING
  // reports none.
  const Step steps[] = {
      {"INSERT INTO t (k, v, k2) VALUES ('a', 1, 'b')", "rowcount 1", "(1, 'a', 1)"},
      {"INSERT INTO t (k, v) VALUES ('b', 2)", "rowcount 1", "(1, 'a', 1)(2, 'b', 2)"},
      // A plain INSERT checks nothing.
      {"INSERT INTO t (k, v) VALUES ('b', 3)", "rowcount 1", "(1, 'a', 1)(2, 'b', 2)(3, 'b', 3)"},
      {"DELETE FROM t WHERE v = 3", "rowcount 1", "(1, 'a', 1)(2, 'b', 2)"},
      {"INSERT OR IGNORE INTO t (k, v) VALUES ('a', 9)", "rowcount 0", "(1, 'a', 1)(2, 'b', 2)"},
      {"INSERT OR REPLACE INTO t (k, v) VALUES ('a', 10)", "rowcount 1", "(1, 'a', 10)(2, 'b', 2)"},
      {"INSERT OR IGNORE INTO t (k, v) VALUES (NULL, 4)", "rowcount 1",
       "(1, 'a', 10)(2, 'b', 2)(3, NULL, 4)"},
      {"INSERT OR IGNORE INTO t (k, v) VALUES (NULL, 5)", "rowcount 1",
       "(1, 'a', 10)(2, 'b', 2)(3, NULL, 4)(4, NULL, 5)"},
      {"INSERT INTO t (k, v) VALUES ('a', 20) ON CONFLICT (k) DO UPDATE SET v = EXCLUDED.v",
       "rowcount 1", "(1, 'a', 20)(2, 'b', 2)(3, NULL, 4)(4, NULL, 5)"},
      {"INSERT INTO t (k, v) VALUES ('b', 1) ON CONFLICT (k) DO UPDATE SET v = 3", "rowcount 1",
       "(1, 'a', 20)(2, 'b', 3)(3, NULL, 4)(4, NULL, 5)"},
      {"INSERT INTO t (k, v) VALUES ('c', 1) ON CONFLICT (k) DO NOTHING", "rowcount 1",
       "(1, 'a', 20)(2, 'b', 3)(3, NULL, 4)(4, NULL, 5)(5, 'c', 1)"},
      {"INSERT INTO t (k, v) VALUES ('c', 7) ON CONFLICT (k) DO NOTHING", "rowcount 0",
       "(1, 'a', 20)(2, 'b', 3)(3, NULL, 4)(4, NULL, 5)(5, 'c', 1)"},
      // Moving k onto another row's value is refused; onto a free value it is not.
      {"INSERT INTO t (k, k2) VALUES ('a', 'b') ON CONFLICT (k) DO UPDATE SET k = EXCLUDED.k2",
       "error: UNIQUE constraint failed: t.k",
       "(1, 'a', 20)(2, 'b', 3)(3, NULL, 4)(4, NULL, 5)(5, 'c', 1)"},
      {"INSERT INTO t (k, k2) VALUES ('a', 'z') ON CONFLICT (k) DO UPDATE SET k = EXCLUDED.k2",
       "rowcount 1", "(1, 'z', 20)(2, 'b', 3)(3, NULL, 4)(4, NULL, 5)(5, 'c', 1)"},
      {"INSERT OR IGNORE INTO t (k, v) VALUES ('z', 0)", "rowcount 0",
       "(1, 'z', 20)(2, 'b', 3)(3, NULL, 4)(4, NULL, 5)(5, 'c', 1)"},
      {"INSERT OR REPLACE INTO t (k) VALUES ('b')", "rowcount 1",
       "(1, 'z', 20)(2, 'b', NULL)(3, NULL, 4)(4, NULL, 5)(5, 'c', 1)"},
  };
  // Once with the conflict index, once with the scan that stands in for it.
  for (bool with_indexes : {true, false}) {
    SCOPED_TRACE(with_indexes ? "conflict index" : "scan");
    // Each pass gets its own directory and a new database, so both passes start from an empty
    // table.
    TempDir d;
    db = std::make_unique<TestDb>(d.file("c.db"));
    // Set before any statement runs, so every step in the pass takes the same conflict path.
    db->use_indexes = with_indexes;
    db->must("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER, k2 TEXT)");
    for (const Step& s : steps) {
      SCOPED_TRACE(s.sql);
      EXPECT_EQ(write_text(s.sql), s.result);
      EXPECT_EQ(db->rows("SELECT rowid, k, v FROM t"), s.rows);
    }
  }
}

TEST_F(WriteTest, ConflictKeysCompareStoredValues) {
  // An Integer supplied to a TEXT key column conflicts with the text it is stored as.
  db->must("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)");
  db->must_write("INSERT INTO t (k, v) VALUES ('5', 1)");
  // The integer 5 is stored as the text '5' in a TEXT column, so it conflicts and is ignored.
  EXPECT_EQ(write_text("INSERT OR IGNORE INTO t (k, v) VALUES (5, 2)"), "rowcount 0");
  // Different conflict targets on one table each get a fitting index.
  EXPECT_EQ(write_text("INSERT INTO t (k, v) VALUES ('x', 1) ON CONFLICT (v) DO NOTHING"),
            "rowcount 0");
  EXPECT_EQ(write_text("INSERT INTO t (k, v) VALUES ('5', 9) ON CONFLICT (k) DO NOTHING"),
            "rowcount 0");
  EXPECT_EQ(db->rows("SELECT k, v FROM t"), "('5', 1)");
}

TEST_F(WriteTest, LabelsRowKeysAndNotNull) {
  db->must("CREATE TABLE v (id TEXT NOT NULL, n INTEGER DEFAULT 7, vec_label INTEGER PRIMARY KEY)");
  // The first generated label is 1, and it is reported as lastrowid.
  EXPECT_EQ(write_text("INSERT INTO v (id) VALUES ('a')"), "rowcount 1 lastrowid 1");
  // An explicit label reports no lastrowid.
  EXPECT_EQ(write_text("INSERT INTO v (id, vec_label) VALUES ('b', 50)"), "rowcount 1");
  // Generated labels continue from their own counter, 2, not from the explicit 50.
  EXPECT_EQ(write_text("INSERT INTO v (id) VALUES ('c')"), "rowcount 1 lastrowid 2");
  EXPECT_EQ(write_text("INSERT INTO v (n) VALUES (1)"), "error: NOT NULL constraint failed: v.id");
  EXPECT_EQ(write_text("INSERT INTO v (id, nope) VALUES ('x', 1)"),
            "error: table v has no column named nope");
  // rowid reads the label, while _rowkey is the storage key in insertion order, 1, 2, 3.
  EXPECT_EQ(db->rows("SELECT rowid, _rowkey, id, n FROM v"),
            "(1, 1, 'a', 7)(50, 2, 'b', 7)(2, 3, 'c', 7)");
  // Row keys are max + 1: deleting the largest frees its key.
  EXPECT_EQ(write_text("DELETE FROM v WHERE id = 'c'"), "rowcount 1");
  db->must_write("INSERT INTO v (id, vec_label) VALUES ('d', 60)");
  // After 'c' with key 3 is deleted, the largest key is 2, so 'd' gets 3 again.
  EXPECT_EQ(db->rows("SELECT _rowkey, id FROM v WHERE id = 'd'"), "(3, 'd')");
  EXPECT_EQ(write_text("UPDATE v SET id = NULL WHERE id = 'a'"),
            "error: NOT NULL constraint failed: v.id");
  // The text '12' is stored in the INTEGER column as the number 12, which renders unquoted.
  EXPECT_EQ(write_text("UPDATE v SET n = '12' WHERE id = 'a'"), "rowcount 1");
  EXPECT_EQ(db->rows("SELECT n FROM v WHERE id = 'a'"), "(12)");
  EXPECT_EQ(write_text("DELETE FROM v WHERE id = 'none'"), "rowcount 0");
  EXPECT_EQ(write_text("UPDATE nowhere SET n = 1"), "error: update: unknown table \"nowhere\"");
  EXPECT_EQ(write_text("DELETE FROM v WHERE id = ?", {Value::text("a"), Value::text("b")}),
            "error: Incorrect number of bindings supplied: 1 surplus parameter(s)");
  // Labels survive a reopen; the failed NOT NULL insert consumed label 3.
  db->reopen();
  EXPECT_EQ(write_text("INSERT INTO v (id) VALUES ('e')"), "rowcount 1 lastrowid 4");
}

// Both tables have their own generation, which starts at 0; each step moves only the table it
// changed.
TEST_F(WriteTest, WriteGenerationsMoveWithEveryChange) {
  db->must("CREATE TABLE ix (id TEXT, k INTEGER, note TEXT)");
  db->must("CREATE INDEX ix_k ON ix (k)");
  db->must("CREATE TABLE plain (id TEXT)");
  struct Step {
    const char* sql;
    std::int64_t ix_gen;
    std::int64_t plain_gen;
  };
  // Memos and handed-over indexes are checked against the generation: every statement that
  // changes rows moves it, on any table; one that changes nothing does not.
  const Step steps[] = {
      {"INSERT INTO ix (id, k, note) VALUES ('a', 1, 'x')", 1, 0},
      {"UPDATE ix SET note = 'y' WHERE id = 'a'", 2, 0},
      {"UPDATE ix SET k = 2 WHERE id = 'a'", 3, 0},
      {"DELETE FROM ix WHERE id = 'none'", 3, 0},
      {"DELETE FROM ix WHERE id = 'a'", 4, 0},
      {"INSERT INTO plain (id) VALUES ('p')", 4, 1},
      {"UPDATE plain SET id = 'q'", 4, 2},
      {"DELETE FROM plain", 4, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql);
    db->must_write(s.sql);
    EXPECT_EQ(generation("ix"), s.ix_gen);
    EXPECT_EQ(generation("plain"), s.plain_gen);
  }
  // Generations are read back after a reopen, so they are stored rather than held in memory.
  db->reopen();
  EXPECT_EQ(generation("ix"), 4);
  EXPECT_EQ(generation("plain"), 3);
}

TEST_F(WriteTest, IndexUpkeepAfterWrites) {
  db->must("CREATE TABLE t (id TEXT, k INTEGER)");
  db->must("CREATE INDEX t_k ON t (k)");
  for (int i = 0; i < 5; ++i)
    db->must_write("INSERT INTO t (id, k) VALUES (?, ?)",
                   {Value::text("r" + std::to_string(i)), Value::integer(i % 2)});
  // An id lookup with LIMIT 1 builds the id index that the check below asserts.
  EXPECT_EQ(db->rows("SELECT id FROM t WHERE id = 'r3' LIMIT 1"), "('r3')");
  EXPECT_EQ(db->rows("SELECT id FROM t WHERE k = 1"), "('r1')('r3')");
  ASSERT_TRUE(db->ids["t"].built());
  // By id without touching id: the id index stays built.
  db->must_write("UPDATE t SET k = 1 WHERE id = 'r0'");
  EXPECT_TRUE(db->ids["t"].built());
  EXPECT_EQ(db->rows("SELECT id FROM t WHERE k = 1"), "('r0')('r1')('r3')");
  // Found by a scan: the index is kept in step, not rebuilt.
  db->must_write("UPDATE t SET k = 0 WHERE k = 1 AND id = 'r3'");
  EXPECT_TRUE(db->ids["t"].built());
  EXPECT_EQ(db->rows("SELECT id FROM t WHERE k = 0"), "('r2')('r3')('r4')");
  // The delete must remove r2 from both the column index and the id index.
  db->must_write("DELETE FROM t WHERE id = 'r2'");
  EXPECT_EQ(db->rows("SELECT id FROM t WHERE k = 0"), "('r3')('r4')");
  EXPECT_EQ(db->rows("SELECT id FROM t WHERE id = 'r2' LIMIT 1"), "");
  // Ids need not be unique: every row of an id answers, first in key order as a scan.
  db->must_write("INSERT INTO t (id, k) VALUES ('r4', 9)");
  EXPECT_EQ(db->rows("SELECT id, k FROM t WHERE id = 'r4' LIMIT 1"), "('r4', 0)");
  EXPECT_EQ(db->rows("SELECT id, k FROM t WHERE id = 'r4' LIMIT 5"), "('r4', 0)('r4', 9)");
  // Only the k = 0 copy of r4 is deleted, so the lookup now finds the k = 9 row.
  db->must_write("DELETE FROM t WHERE k = 0 AND id = 'r4'");
  EXPECT_EQ(db->rows("SELECT id, k FROM t WHERE id = 'r4' LIMIT 1"), "('r4', 9)");
}

TEST_F(WriteTest, UpdatesKeepIndexesOverColumnsTheyLeaveAlone) {
  db->must("CREATE TABLE t (id TEXT, k INTEGER, note TEXT)");
  db->must("CREATE INDEX t_k ON t (k)");
  for (int i = 0; i < 6; ++i)
    db->must_write("INSERT INTO t (id, k, note) VALUES (?, ?, 'n')",
                   {Value::text("r" + std::to_string(i)), Value::integer(i)});
  const char* top = "SELECT id FROM t ORDER BY k DESC LIMIT 2";
  EXPECT_EQ(db->rows(top), "('r5')('r4')");
  // Only note changes, which no index covers, so the ordered index over k must stay built.
  db->must_write("UPDATE t SET note = 'x' WHERE k > 2");
  EXPECT_TRUE(db->ordered.at("t").built());
  db->store->reset_cells_visited_count();
  EXPECT_EQ(db->rows(top), "('r5')('r4')");
  // Zero cells visited shows the top-2 answer came from the kept index, not a walk.
  EXPECT_EQ(db->store->cells_visited_count(), 0u);
  db->must_write("UPDATE t SET K = 9 WHERE id = 'r1'");  // the column, spelled otherwise
  EXPECT_TRUE(db->ordered.at("t").built());              // moved, not rebuilt
  EXPECT_EQ(db->rows(top), "('r1')('r5')");
}

TEST_F(WriteTest, StatementsInsideAnOuterTransaction) {
  db->must("CREATE TABLE t (id TEXT, k INTEGER)");
  db->must_write("INSERT INTO t (id, k) VALUES ('a', 1)");
  db->begin();
  db->must_write("INSERT INTO t (id, k) VALUES ('b', 2)");
  // A placeholder with no parameters fails binding; the failed statement must not end the outer
  // transaction.
  EXPECT_FALSE(db->write("INSERT INTO t (k) VALUES (?)", {}).ok());  // binder error
  ASSERT_TRUE(db->store->in_transaction());                          // the outer one stays
  db->must_write("UPDATE t SET k = 5 WHERE id = 'a'");
  EXPECT_EQ(db->rows("SELECT id, k FROM t"), "('a', 5)('b', 2)");
  // Rollback undoes 'b' and the k = 5 update, but not 'a', which was written before begin.
  db->rollback();
  EXPECT_EQ(db->rows("SELECT id, k FROM t"), "('a', 1)");
  db->begin();
  db->must_write("DELETE FROM t");
  db->commit();
  EXPECT_EQ(db->rows("SELECT COUNT(*) FROM t"), "(0)");
}

TEST_F(WriteTest, InsertManyIsAllOrNothing) {
  db->must("CREATE TABLE t (id TEXT NOT NULL, k INTEGER)");
  db->must("CREATE INDEX t_k ON t (k)");
  auto stmt = parser::parse("INSERT INTO t (id, k) VALUES (?, ?)");
  ASSERT_TRUE(stmt.ok());
  // Calls the batch insert directly with the table's current indexes; the parse result is reused
  // for every batch.
  auto many = [&](std::vector<std::vector<Value>> rows) {
    return exec::execute_insert_many(*stmt.value().insert(), *db->store, db->meta, db->catalog,
                                     db->roots, std::move(rows), db->indexes_for("t", nullptr));
  };
  // Builds the column index first, so the batches below must keep it in step.
  EXPECT_EQ(db->rows("SELECT id FROM t WHERE k = 1"), "");  // builds the column index
  auto ok = many({{Value::text("a"), Value::integer(1)}, {Value::text("b"), Value::integer(1)}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().rowcount, 2);
  EXPECT_EQ(db->rows("SELECT id FROM t WHERE k = 1"), "('a')('b')");
  // The second row breaks NOT NULL, so the first row 'c' must not be kept either.
  auto bad = many({{Value::text("c"), Value::integer(1)}, {Value::null(), Value::integer(1)}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "NOT NULL constraint failed: t.id");
  // After the failed batch the column index is left unbuilt, and the next read still shows only
  // 'a' and 'b'.
  EXPECT_FALSE(db->cols.at("t").built());
  EXPECT_EQ(db->rows("SELECT id FROM t WHERE k = 1"), "('a')('b')");
  // An empty batch succeeds with a rowcount of zero.
  EXPECT_EQ(many({}).value().rowcount, 0);
}

}  // namespace
}  // namespace kelvoengine::testing
