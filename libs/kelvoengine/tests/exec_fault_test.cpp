// A writing statement whose store fails at its n-th write or sync leaves the table, the
// in-memory indexes and the meta table as they were, for every n until it succeeds.

#include <gtest/gtest.h>

#include "exec_harness.h"
#include "kelvobrain/io_sim.h"

namespace kelvoengine::testing {
namespace {

using kelvobrain::io::SimFileSystem;

// Everything a failed statement must not change, as text.
std::string state(TestDb& db) {
  std::string out;
  // Through the built indexes (id, column, ordered) and the count...
  out += db.rows("SELECT id FROM t WHERE k = 1") + "|";
  out += db.rows("SELECT id, k FROM t WHERE id = 'r7' LIMIT 1") + "|";
  out += db.rows("SELECT id FROM t ORDER BY k DESC LIMIT 3") + "|";
  out += db.rows("SELECT COUNT(*) FROM t") + "|";
  // ...and straight from the tree.
  db.use_indexes = false;
  out += db.rows("SELECT rowid, _rowkey, id, k FROM t") + "|";
  db.use_indexes = true;
  // The meta table on disk and the cached generation. Labels are taken in their own
  // transaction before the row is written, so a consumed label is no change of state.
  auto rows = db.meta.read_rows(*db.store);
  if (!rows.ok()) return out + "meta error: " + rows.error().display();
  for (const meta::MetaRow& r : rows.value()) {
    if (r.values[0].as_text() == "hwm") continue;
    out += std::to_string(r.key) + ":" + show_rows({r.values});
  }
  auto gen = db.meta.col_generation(*db.store, "t");
  out += gen.ok() ? "|gen " + std::to_string(gen.value()) : "|gen error";
  return out;
}

TEST(ExecFaults, AWriteFailingHalfWayChangesNothing) {
  const char* statements[] = {
      "INSERT INTO t (id, k) VALUES ('new', 3)",
      "INSERT OR REPLACE INTO t (id, k, vec_label) VALUES ('r5', 9, 6)",
      "INSERT INTO t (id, k, vec_label) VALUES ('r5', 4, 6) ON CONFLICT (vec_label) DO UPDATE SET "
      "k = EXCLUDED.k",
      "UPDATE t SET k = 7 WHERE id = 'r7'",
      "UPDATE t SET k = 8 WHERE k = 1",
      "DELETE FROM t WHERE k = 2",
  };
  for (SimFileSystem::Op op : {SimFileSystem::Op::Write, SimFileSystem::Op::Sync}) {
    SimFileSystem fs;
    TestDb db("/sim/f.db", &fs);
    db.must("CREATE TABLE t (id TEXT, k INTEGER, vec_label INTEGER PRIMARY KEY)");
    db.must("CREATE INDEX t_k ON t (k)");
    db.begin();
    for (int i = 0; i < 40; ++i)
      db.must_write("INSERT INTO t (id, k) VALUES (?, ?)",
                    {Value::text("r" + std::to_string(i)), Value::integer(i % 5)});
    db.commit();
    for (const char* sql : statements) {
      SCOPED_TRACE(sql);
      int failures = 0;
      for (std::uint64_t n = 1; n < 200; ++n) {
        const std::string before = state(db);
        fs.arm(op, n, SimFileSystem::FaultKind::Eio);
        auto r = db.write(sql);
        fs.disarm();
        if (r.ok()) break;
        ++failures;
        ASSERT_FALSE(db.store->pager().in_transaction()) << "after failure " << n;
        EXPECT_EQ(state(db), before) << "failing operation " << n << ": " << r.error().display();
      }
      EXPECT_GT(failures, 0);
    }
    // What finally committed is what a fresh open sees.
    const std::string live = state(db);
    db.reopen(&fs);
    EXPECT_EQ(state(db), live);
  }
}

}  // namespace
}  // namespace kelvoengine::testing
