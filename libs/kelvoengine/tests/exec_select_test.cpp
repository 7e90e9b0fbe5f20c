// SELECT execution: each access path with its rows and its cost on the store's counters,
// and the same answers through every path that can give them.

#include <gtest/gtest.h>

#include <random>

#include "exec_harness.h"

namespace kelvoengine::testing {
namespace {

using exec::access_path_name;

// What a path may touch once its indexes are built.
enum class Cost {
  Index,   // no full scan, no cell walked
  Stream,  // one walk over every cell, no full scan
  Full,    // one whole-table decode
};

class ItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<TestDb>(dir.file("items.db"));
    db->must("CREATE TABLE items (id TEXT, kind TEXT, score INTEGER, note TEXT)");
    db->must("CREATE INDEX idx_kind ON items (kind)");
    db->must("CREATE INDEX idx_score ON items (score)");
    // Row r4 has a NULL score and r6 a NULL note, so both drop out of comparisons and LIKE filters
    // on those columns, and r4 sorts first on ascending score. Rowids follow this array order, 1
    // through 8.
    const char* rows[] = {
        "('r1', 'a', 50, 'n1')",   "('r2', 'b', 20, 'n2')", "('r3', 'a', 70, 'm3')",
        "('r4', 'c', NULL, 'n4')", "('r5', 'b', 70, 'm5')", "('r6', 'a', 10, NULL)",
        "('r7', 'c', 30, 'n7')",   "('r8', 'b', 90, 'n8')",
    };
    for (const char* r : rows)
      db->must_write(std::string("INSERT INTO items (id, kind, score, note) VALUES ") + r);
  }

  // Declared before db so the temporary directory is created first and, since members are
  // destroyed in reverse order, outlives the database that lives in it.
  TempDir dir;
  std::unique_ptr<TestDb> db;
};

TEST_F(ItemsTest, EachAccessPathGivesItsRowsAtItsCost) {
  // rows is the expected rendering of the result: parenthesized tuples run together, reals
  // prefixed with r, and an empty string for no rows.
  struct Case {
    const char* sql;
    const char* rows;
    AccessPath path;
    Cost cost;
  };
  // Worked values: the IN list names r5 twice and an absent 'zz', yet each match comes once, in
  // rowid order; SUM for kind 'b' is 20 + 70 + 90 = 180; ascending score with OFFSET 1 skips the
  // NULL of r4, giving r6 (10) and r2 (20); descending with OFFSET 1 skips r8 (90) and keeps the
  // tied 70s in rowid order; MIN over notes starting with n sees 50, 20, NULL, 30, 90 and gives
  // 20; HAVING drops kind 'c' with its count of 2; id = 'r3' without LIMIT 1 is served by Scan,
  // not IdLookup.
  const Case cases[] = {
      {"SELECT id FROM items WHERE id = 'r3' LIMIT 1", "('r3')", AccessPath::IdLookup, Cost::Index},
      {"SELECT id FROM items WHERE id = 'zz' LIMIT 1", "", AccessPath::IdLookup, Cost::Index},
      {"SELECT id, score FROM items WHERE id IN ('r5', 'r1', 'r5', 'zz')", "('r1', 50)('r5', 70)",
       AccessPath::IdIn, Cost::Index},
      {"SELECT id FROM items WHERE kind = 'b'", "('r2')('r5')('r8')", AccessPath::ColumnProbe,
       Cost::Index},
      {"SELECT id FROM items WHERE kind IN ('c', 'a') AND score > 20", "('r1')('r3')('r7')",
       AccessPath::ColumnProbe, Cost::Index},
      {"SELECT id FROM items WHERE kind = 'a' OR score = 20", "('r1')('r2')('r3')('r6')",
       AccessPath::ColumnProbe, Cost::Index},
      {"SELECT rowid, id FROM items WHERE kind = 'a'", "(1, 'r1')(3, 'r3')(6, 'r6')",
       AccessPath::ColumnProbe, Cost::Index},
      {"SELECT SUM(score) FROM items WHERE kind = 'b'", "(180)", AccessPath::ColumnProbe,
       Cost::Index},
      {"SELECT id, score FROM items ORDER BY score DESC LIMIT 3", "('r8', 90)('r3', 70)('r5', 70)",
       AccessPath::OrderedTopK, Cost::Index},
      {"SELECT id FROM items WHERE score > '60' ORDER BY score DESC LIMIT 2", "('r8')('r3')",
       AccessPath::OrderedTopK, Cost::Index},
      {"SELECT id FROM items ORDER BY score LIMIT 2 OFFSET 1", "('r6')('r2')",
       AccessPath::OrderedWalk, Cost::Index},
      {"SELECT id FROM items ORDER BY score DESC LIMIT 3 OFFSET 1", "('r3')('r5')('r1')",
       AccessPath::OrderedWalk, Cost::Index},
      {"SELECT id FROM items WHERE score > 40 ORDER BY score DESC LIMIT 2", "('r8')('r3')",
       AccessPath::OrderedWalk, Cost::Index},
      {"SELECT MAX(score) FROM items", "(90)", AccessPath::OrderedMinMax, Cost::Index},
      {"SELECT MIN(score) FROM items", "(10)", AccessPath::OrderedMinMax, Cost::Index},
      {"SELECT MIN(score) FROM items WHERE note LIKE 'n%'", "(20)", AccessPath::OrderedMinMax,
       Cost::Index},
      {"SELECT COUNT(*) FROM items", "(8)", AccessPath::CountNoDecode, Cost::Index},
      {"SELECT COUNT(*) AS n FROM items WHERE score >= 50", "(4)", AccessPath::CountScan,
       Cost::Stream},
      {"SELECT COUNT(*) FROM items WHERE kind = 'b'", "(3)", AccessPath::CountProbe, Cost::Index},
      {"SELECT COUNT(*) FROM items WHERE kind = 'b' AND score > 50", "(2)", AccessPath::CountProbe,
       Cost::Index},
      {"SELECT id FROM items WHERE note LIKE 'm%'", "('r3')('r5')", AccessPath::Scan, Cost::Stream},
      {"SELECT id FROM items WHERE id = 'r3'", "('r3')", AccessPath::Scan, Cost::Stream},
      {"SELECT * FROM items WHERE note = 'n2'", "('r2', 'b', 20, 'n2')", AccessPath::Scan,
       Cost::Stream},
      {"SELECT SUM(score) FROM items", "(340)", AccessPath::Scan, Cost::Full},
      {"SELECT id FROM items LIMIT 0", "", AccessPath::LimitZero, Cost::Index},
      {"SELECT kind, COUNT(*) FROM items GROUP BY kind", "('a', 3)('b', 3)('c', 2)",
       AccessPath::GroupBy, Cost::Full},
      {"SELECT kind, COUNT(*) AS n FROM items GROUP BY kind HAVING COUNT(*) > 2 ORDER BY kind DESC",
       "('b', 3)('a', 3)", AccessPath::GroupBy, Cost::Full},
      {"SELECT id AS x FROM items WHERE kind = 'c'", "('r4')('r7')", AccessPath::SelectExprs,
       Cost::Index},
      {"SELECT id AS x FROM items WHERE note LIKE 'n%' LIMIT 2", "('r1')('r2')",
       AccessPath::SelectExprs, Cost::Stream},
  };
  // Each case runs twice: a first run that may build indexes and reports the path, then a measured
  // run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Value-initialized, then filled by the first run through the out pointer.
    AccessPath path{};
    EXPECT_EQ(db->rows(c.sql, {}, &path), c.rows);  // builds what the path needs
    // Names are compared rather than enum values, so a failure prints readable path names.
    EXPECT_STREQ(access_path_name(path), access_path_name(c.path));
    // Counters are cleared only after the first run, so the cost of building indexes is never
    // counted against the path.
    db->store->reset_cells_visited_count();
    db->store->reset_full_scan_count();
    // The second run passes no out pointer; its rows must match the first run's.
    EXPECT_EQ(db->rows(c.sql), c.rows);
    const auto cells = db->store->cells_visited_count();
    const auto full = db->store->full_scan_count();
    switch (c.cost) {
      case Cost::Index:
        EXPECT_EQ(cells, 0u);
        EXPECT_EQ(full, 0u);
        break;
      // Eight is the table's row count, so a walk can visit at most every cell once.
      case Cost::Stream:
        // The early LIMIT stop may end the walk before the last cell.
        EXPECT_GT(cells, 0u);
        EXPECT_LE(cells, 8u);
        EXPECT_EQ(full, 0u);
        break;
      // A full decode is checked by count only; cells visited are not bounded here.
      case Cost::Full:
        EXPECT_EQ(full, 1u);
        break;
    }
  }
}

TEST_F(ItemsTest, EarlyLimitStopsTheWalkAndNeverLeaks) {
  db->store->reset_cells_visited_count();
  // With no WHERE, OFFSET 1 and LIMIT 2 need exactly three cells: one skipped and two returned.
  EXPECT_EQ(db->rows("SELECT id AS x FROM items LIMIT 2 OFFSET 1"), "('r2')('r3')");
  EXPECT_EQ(db->store->cells_visited_count(), 3u);
  db->store->reset_cells_visited_count();
  // r1's note matches first, so the walk stops after a single cell.
  EXPECT_EQ(db->rows("SELECT id FROM items WHERE note LIKE 'n%' LIMIT 1"), "('r1')");
  EXPECT_EQ(db->store->cells_visited_count(), 1u);
}

TEST_F(ItemsTest, BindingsAndLimits) {
  // LIMIT also takes a bound parameter, here 2 of the three kind 'a' rows.
  EXPECT_EQ(db->rows("SELECT id FROM items WHERE kind = ? LIMIT ?",
                     {Value::text("a"), Value::integer(2)}),
            "('r1')('r3')");
  // One placeholder with two values fails, and rows renders the error as text.
  EXPECT_EQ(db->rows("SELECT id FROM items WHERE kind = ?", {Value::text("a"), Value::integer(2)}),
            "error: Incorrect number of bindings supplied: 1 surplus parameter(s)");
  // Negative LIMIT and OFFSET mean neither.
  EXPECT_EQ(db->rows("SELECT id FROM items ORDER BY id LIMIT ? OFFSET ?",
                     {Value::integer(-1), Value::integer(-6)}),
            "('r1')('r2')('r3')('r4')('r5')('r6')('r7')('r8')");
  // Descending ids run r8 to r1; OFFSET 1 drops r8 and LIMIT 2 keeps r7 and r6.
  EXPECT_EQ(db->rows("SELECT id FROM items ORDER BY id DESC LIMIT 2 OFFSET 1"), "('r7')('r6')");
  // An active OFFSET skips the single row of an id lookup, as it would on any path.
  EXPECT_EQ(db->rows("SELECT id FROM items WHERE id = 'r3' LIMIT 1 OFFSET 1"), "");
  // Even with no rows, the result still carries the column names of the select list.
  auto r = db->select("SELECT id, score FROM items LIMIT 0");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().columns, (std::vector<std::string>{"id", "score"}));
  EXPECT_EQ(db->rows("SELECT id FROM nowhere"), "error: catalog: unknown table \"nowhere\"");
}

TEST_F(ItemsTest, AggregatesAndSchemaSources) {
  db->must("CREATE TABLE nums (x NUMERIC)");
  db->must_write("INSERT INTO nums (x) VALUES (1)");
  db->must_write("INSERT INTO nums (x) VALUES (2)");
  // With only integers the sum stays an integer, rendered without the r prefix.
  EXPECT_EQ(db->rows("SELECT SUM(x) FROM nums"), "(3)");
  db->must_write("INSERT INTO nums (x) VALUES (2.5)");
  // Once a real is stored the sum becomes a real: 1 + 2 + 2.5 = 5.5.
  EXPECT_EQ(db->rows("SELECT SUM(x) FROM nums"), "(r5.5)");
  // SUM over no matching rows gives NULL, not zero.
  EXPECT_EQ(db->rows("SELECT SUM(x) FROM nums WHERE x > 10"), "(NULL)");
  EXPECT_EQ(db->rows("SELECT MAX(x) FROM nums"), "(r2.5)");
  // LIMIT 0 removes even the single row an aggregate would produce.
  EXPECT_EQ(db->rows("SELECT COUNT(*) FROM items LIMIT 0"), "");
  db->must("CREATE TABLE empty (v INTEGER)");
  db->must("CREATE INDEX empty_v ON empty (v)");
  AccessPath path{};
  // MAX over an empty indexed table still takes the ordered path and yields one NULL row.
  EXPECT_EQ(db->rows("SELECT MAX(v) FROM empty", {}, &path), "(NULL)");
  EXPECT_EQ(path, AccessPath::OrderedMinMax);
  EXPECT_EQ(db->rows("SELECT rowid, id FROM items ORDER BY rowid DESC LIMIT 2"),
            "(8, 'r8')(7, 'r7')");
  EXPECT_EQ(db->rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "('empty')('items')('nums')");
  // The three indexes are idx_kind, idx_score and empty_v.
  EXPECT_EQ(db->rows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), "(3)");
  auto size = db->select("SELECT SUM(pgsize) FROM dbstat");
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size.value().columns, std::vector<std::string>{"pgsize"});
  // Only the column name and the page-size multiple are checked, not the total, which depends on
  // layout.
  EXPECT_EQ(size.value().rows[0][0].as_integer() % 4096, 0);
}

TEST_F(ItemsTest, IdPathsServeOnlyTextIds) {
  // An INTEGER id column holds numbers, which '5' equals but the id index never holds.
  db->must("CREATE TABLE nid (id INTEGER, v TEXT)");
  db->must_write("INSERT INTO nid (id, v) VALUES (5, 'five')");
  AccessPath path{};
  // The text '5' matches the integer 5, but only through a scan, which the path check confirms.
  EXPECT_EQ(db->rows("SELECT v FROM nid WHERE id = '5' LIMIT 1", {}, &path), "('five')");
  EXPECT_EQ(path, AccessPath::Scan);
  EXPECT_EQ(db->rows("SELECT v FROM nid WHERE id IN ('5', '6')", {}, &path), "('five')");
  // The UPDATE finds the integer row by the same text comparison.
  db->must_write("UPDATE nid SET v = 'cinq' WHERE id = '5'");
  EXPECT_EQ(db->rows("SELECT v FROM nid"), "('cinq')");
}

TEST_F(ItemsTest, GroupKeysKeepTypeAndBits) {
  // A BLOB column keeps each inserted value's own type, so the group keys below differ by type.
  db->must("CREATE TABLE g (v BLOB)");
  for (const Value& v : {Value::integer(1), Value::real(1.0), Value::real(0.0), Value::real(-0.0),
                         Value::text("1"), Value::null(), Value::integer(1)})
    db->must_write("INSERT INTO g (v) VALUES (?)", {v});
  // Integer 1 was inserted twice and groups as one key with count 2; real 1.0, text '1', real 0.0
  // and real -0.0 each stay in separate groups.
  EXPECT_EQ(db->rows("SELECT v, COUNT(*) FROM g GROUP BY v"),
            "(NULL, 1)(r0, 1)(r-0, 1)(1, 2)(r1, 1)('1', 1)");
  // A filter that matches nothing yields no groups and no rows.
  EXPECT_EQ(db->rows("SELECT v, COUNT(*) FROM g WHERE v = 99 GROUP BY v"), "");
}

TEST_F(ItemsTest, RowidMeansTheLabelOnEveryPath) {
  db->must("CREATE TABLE vecs (id TEXT, kind TEXT, vec_label INTEGER PRIMARY KEY)");
  db->must("CREATE INDEX idx_vkind ON vecs (kind)");
  // Setting the high-water mark to 100 makes the next generated labels 101, 102 and 103.
  ASSERT_TRUE(db->meta.set_vec_label_hwm(*db->store, "vecs", 100).ok());
  for (const char* id : {"a", "b", "c"}) {
    auto r = db->write("INSERT INTO vecs (id, kind) VALUES (?, 'k')", {Value::text(id)});
    ASSERT_TRUE(r.ok());
  }
  // An explicit label of 7 is kept as given.
  db->must_write("INSERT INTO vecs (id, kind, vec_label) VALUES ('d', 'k', 7)");
  // Unordered reads return rows in insertion order, so 'd' comes last despite its smaller label.
  const std::string labels = "(101, 'a')(102, 'b')(103, 'c')(7, 'd')";
  EXPECT_EQ(db->rows("SELECT rowid, id FROM vecs"), labels);                   // streaming scan
  EXPECT_EQ(db->rows("SELECT rowid, id FROM vecs WHERE kind = 'k'"), labels);  // column probe
  EXPECT_EQ(db->rows("SELECT rowid, vec_label FROM vecs WHERE id = 'b' LIMIT 1"), "(102, 102)");
  // ORDER BY rowid sorts by label, so 'd' with label 7 comes before 'a' with 101.
  EXPECT_EQ(db->rows("SELECT id FROM vecs ORDER BY rowid LIMIT 2"), "('d')('a')");
  EXPECT_EQ(db->rows("SELECT rowid AS r FROM vecs WHERE id = 'c'"), "(103)");
}

// One query through every path that can answer it: no indexes, unbuilt, built, and after
// writes that keep them in step.
TEST(ExecPaths, SameRowsInSameOrderOnEveryPath) {
  TempDir dir;
  TestDb db(dir.file("paths.db"));
  db.must("CREATE TABLE t (id TEXT, grp INTEGER, name TEXT, at TEXT)");
  db.must("CREATE INDEX t_grp ON t (grp)");
  db.must("CREATE INDEX t_at ON t (at)");
  // A fixed seed makes the 300 rows the same on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::vector<Value> p = {
        Value::text("id" + std::to_string(i)),
        rng() % 9 == 0 ? Value::null() : Value::integer(static_cast<std::int64_t>(rng() % 12)),
        Value::text("n" + std::to_string(rng() % 50)),
        Value::text("2024-01-" + std::to_string(10 + rng() % 20))};
    db.must_write("INSERT INTO t (id, grp, name, at) VALUES (?, ?, ?, ?)", p);
  }
  // The delete and update run before any index is built, so the first build must already reflect
  // them.
  db.must_write("DELETE FROM t WHERE name = 'n3'");
  db.must_write("UPDATE t SET grp = 5 WHERE name = 'n4'");
  const char* queries[] = {
      "SELECT id FROM t WHERE id = 'id17' LIMIT 1",
      "SELECT id, grp FROM t WHERE id IN ('id9', 'id200', 'id31', 'nope')",
      "SELECT * FROM t WHERE grp = 3",
      "SELECT id FROM t WHERE grp IN (1, 4) OR grp = 7",
      "SELECT id, at FROM t WHERE grp = 2 AND name > 'n2' ORDER BY at DESC, id",
      "SELECT id, at FROM t ORDER BY at DESC LIMIT 7",
      "SELECT id, at FROM t WHERE at > '2024-01-25' ORDER BY at DESC LIMIT 5",
      "SELECT id, at FROM t ORDER BY at LIMIT 6 OFFSET 4",
      "SELECT id, at FROM t WHERE at >= '2024-01-15' ORDER BY at LIMIT 5",
      "SELECT MAX(at) FROM t",
      "SELECT MIN(at) FROM t WHERE grp = 9",
      "SELECT COUNT(*) FROM t WHERE grp = 1",
      "SELECT grp, COUNT(*) FROM t GROUP BY grp ORDER BY grp DESC LIMIT 4",
      "SELECT id AS i, grp FROM t WHERE grp = 6 ORDER BY id LIMIT 3",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    // The reference answer comes from the no-index path.
    db.use_indexes = false;
    const std::string reference = db.rows(q);
    // A reference that is itself an error would make every comparison below meaningless.
    ASSERT_EQ(reference.rfind("error", 0), std::string::npos) << reference;
    db.use_indexes = true;
    // Unbuilding makes the next run take the build step before the already-built run.
    db.unbuild_indexes();
    EXPECT_EQ(db.rows(q), reference);  // builds
    EXPECT_EQ(db.rows(q), reference);  // built
  }
  // Writes through built indexes keep every path in step.
  db.must_write("INSERT INTO t (id, grp, name, at) VALUES ('late', 3, 'n1', '2024-02-01')");
  db.must_write("DELETE FROM t WHERE id = 'id9'");
  db.must_write("UPDATE t SET at = '2023-12-31' WHERE id = 'id31'");
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    // The answer from indexes updated in place must equal a fresh no-index evaluation.
    const std::string maintained = db.rows(q);
    db.use_indexes = false;
    EXPECT_EQ(maintained, db.rows(q));
    db.use_indexes = true;
  }
}

}  // namespace
}  // namespace kelvoengine::testing
