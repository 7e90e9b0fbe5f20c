/*
 * Tests the shared read-model machinery: parsing of duration settings, comparison of column sets,
 * and process-wide registries keyed by database path and table. These registries track reader
 * demand, pending publishes, publish timing, and a cache of built indexes per table generation.
 * Registry tests reset every registry around each test and move a test clock forward instead of
 * sleeping. The connection tests open one writer and some read-only readers on a temporary
 * database. They then drive demand, commits and statements through these connections to see when
 * built indexes are published, served, adopted, exported or dropped.
 */
#include "kelvoengine/conn/read_models.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvoengine/conn/connection.h"

namespace kelvoengine::conn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The cases fix the accepted form: one optional leading '+', then only decimal digits, with no
// spaces and no suffix. Values go up to UINT64_MAX, and one more than that is refused rather than
// wrapped.
TEST(ReadModelSettings, DurationTextParsesAsUnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"5", 5},
      {"+5", 5},
      {"0", 0},
      {"007", 7},
      {nullptr, {}},
      {"", {}},
      {"+", {}},
      {"-5", {}},
      {"abc", {}},
      {"5s", {}},
      {" 5", {}},
      {"++5", {}},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
  };
  // A null text stands for an unset setting and is shown as "(absent)" in the failure message.
  for (const Case& c : cases)
    EXPECT_EQ(parse_duration_setting(c.text), c.want) << (c.text ? c.text : "(absent)");
}

TEST(ReadModelSettings, DefaultsWithoutEnvironment) {
  // With no environment settings the demand time-to-live is 900 s and the publish interval is 250
  // ms; the timing tests below are built on these two values.
  EXPECT_EQ(ro_index_demand_ttl(), std::chrono::nanoseconds(900s));
  EXPECT_EQ(ro_index_publish_interval(), std::chrono::nanoseconds(250ms));
}

TEST(ReadModelColumns, SameColumnSetIgnoresOrderNotMultiplicity) {
  using V = std::vector<std::string>;
  struct Case {
    V a, b;
    bool want;
  };
  // Repeats count: {"a"} differs from {"a", "a"}, and two three-name lists with the same distinct
  // names but different counts also differ.
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{"a", "b"}, {"b", "a"}, true},
      {{"a"}, {"a", "a"}, false},
      {{"a", "a", "b"}, {"a", "b", "b"}, false},
      {{"a", "b"}, {"a", "c"}, false},
      {{"B", "a"}, {"a", "B"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(same_column_set(c.a, c.b), c.want);
}

// Clears every registry before and after each test so demand, pending marks and cached builds
// cannot carry over from one test to the next.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_registries_for_testing(); }
  void TearDown() override { reset_registries_for_testing(); }
};

// Demand is kept per path and table, and it ends exactly at the time-to-live: it is still active
// at 899 s and gone at 900 s.
TEST_F(RegistryTest, DemandLastsStrictlyLessThanTheTimeToLive) {
  EXPECT_FALSE(ro_index_demand_active("/db", "t"));
  record_demand("/db", "t");
  EXPECT_TRUE(ro_index_demand_active("/db", "t"));
  EXPECT_FALSE(ro_index_demand_active("/db", "u"));
  EXPECT_FALSE(ro_index_demand_active("/other", "t"));
  advance_clock_for_testing(899s);
  EXPECT_TRUE(ro_index_demand_active("/db", "t"));
  advance_clock_for_testing(1s);
  EXPECT_FALSE(ro_index_demand_active("/db", "t"));
}

// 32 entries fit. Recording a 33rd new table first empties the registry, so only t32 remains and
// the demand for t0 is lost.
TEST_F(RegistryTest, SmallRegistriesAreEmptiedBeforeTheInsertionAtThirtyTwo) {
  for (int i = 0; i < 32; ++i) record_demand("/db", "t" + std::to_string(i));
  EXPECT_EQ(registry_sizes_for_testing().demand, 32u);
  record_demand("/db", "t32");
  EXPECT_EQ(registry_sizes_for_testing().demand, 1u);
  EXPECT_TRUE(ro_index_demand_active("/db", "t32"));
  EXPECT_FALSE(ro_index_demand_active("/db", "t0"));

  for (int i = 0; i < 33; ++i) mark_publish_pending("/db", "t" + std::to_string(i));
  // The pending-publish registry has the same cap: after 33 marks only the last table is still
  // pending.
  EXPECT_EQ(pending_publish_tables("/db"), std::vector<std::string>{"t32"});
}

TEST_F(RegistryTest, CommitAndPendingIntervalsAreAtLeastTheInterval) {
  // Commit clock: due when new or after the interval; the instant moves either way.
  EXPECT_TRUE(commit_publish_due("/db", "t"));
  advance_clock_for_testing(100ms);
  EXPECT_FALSE(commit_publish_due("/db", "t"));
  advance_clock_for_testing(200ms);  // 200 ms since the last (not due) commit
  EXPECT_FALSE(commit_publish_due("/db", "t"));
  advance_clock_for_testing(250ms);
  // This call comes exactly 250 ms after the previous not-due call, and it counts as due, so the
  // interval bound is inclusive.
  EXPECT_TRUE(commit_publish_due("/db", "t"));

  // Served-publish clock: a refused attempt does not move the instant.
  EXPECT_TRUE(pending_publish_due("/db", "t"));
  // The served-publish clock is separate from the commit clock: its first check above was due even
  // though the commit clock had just fired.
  advance_clock_for_testing(249ms);
  EXPECT_FALSE(pending_publish_due("/db", "t"));
  advance_clock_for_testing(1ms);
  // 249 ms plus 1 ms makes exactly 250 ms since the last due check. It is accepted, because the
  // refused check at 249 ms did not reset the reference.
  EXPECT_TRUE(pending_publish_due("/db", "t"));
}

// Returns an IdIndex marked built over an empty shared map; a default IdIndex serves as the
// unbuilt form in the cases below.
exec::IdIndex built_id() {
  exec::IdIndex id;
  id.adopt(std::make_shared<const exec::IdIndex::Map>(), true);
  return id;
}

// Each case publishes generation 1 twice: first with column "a", then with column "b", so the
// column read back shows which entry was kept. The new entry replaces the old only when it adds a
// built id to an unbuilt one, or adds a count where none was present. Equal or larger counts alone
// never replace.
TEST_F(RegistryTest, PublishKeepsTheRicherEntryOfOneGeneration) {
  struct Case {
    bool present_id_built;
    std::optional<std::int64_t> present_count;
    bool new_id_built;
    std::optional<std::int64_t> new_count;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {true, 5, false, 5, false},           // unbuilt id never replaces a built one
      {false, 5, true, 5, true},            // a built id replaces an unbuilt one
      {true, std::nullopt, true, 7, true},  // a count replaces a missing count
      {true, 5, true, std::nullopt, false},
      {true, 5, true, 6, false},
      {false, std::nullopt, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Each case starts from empty registries so earlier cases cannot leave an entry behind.
    reset_registries_for_testing();
    built_cache_publish("/db", "t", 1,
                        {exec::ColIndex({"a"}), c.present_id_built ? built_id() : exec::IdIndex(),
                         c.present_count});
    built_cache_publish(
        "/db", "t", 1,
        {exec::ColIndex({"b"}), c.new_id_built ? built_id() : exec::IdIndex(), c.new_count});
    auto got = built_cache_lookup("/db", "t", 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->col.columns().front(), c.replaced ? "b" : "a");
  }
  // Lookup needs the exact generation, and generation 2 was never published.
  EXPECT_FALSE(built_cache_lookup("/db", "t", 2));
}

// Generations 0..31 fill the cache. Republishing generation 5 hits an existing key, so the size
// stays 32. Generation 99 is a new key, so the cache is emptied before it is inserted, leaving 1.
TEST_F(RegistryTest, BuiltCacheIsEmptiedOnlyForANewKey) {
  for (int g = 0; g < 32; ++g) built_cache_publish("/db", "t", g, BuiltReadModel{});
  built_cache_publish("/db", "t", 5, {exec::ColIndex(), built_id(), 1});
  EXPECT_EQ(registry_sizes_for_testing().built, 32u);
  built_cache_publish("/db", "t", 99, BuiltReadModel{});
  EXPECT_EQ(registry_sizes_for_testing().built, 1u);
}

// Writer and readers of one database in one process.
class ReadModelConnectionTest : public RegistryTest {
 protected:
  // The directory is named after the test so tests do not share files, and it is removed first to
  // clear anything left from an earlier run. Table t gets a declared index on tag and 20 rows
  // tagged g0, g1 and g2; table plain has no index.
  void SetUp() override {
    RegistryTest::SetUp();
    dir_ = fs::temp_directory_path() /
           ("kelvo-rm-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "t.db").string();
    writer_ = std::move(Connection::open(path_)).value();
    run("CREATE TABLE t (id TEXT, tag TEXT, n INTEGER)");
    run("CREATE INDEX t_tag ON t(tag)");
    run("CREATE TABLE plain (x INTEGER)");
    for (int i = 0; i < 20; ++i)
      run("INSERT INTO t (id, tag, n) VALUES ('r" + std::to_string(i) + "', 'g" +
          std::to_string(i % 3) + "', " + std::to_string(i) + ")");
  }
  void TearDown() override {
    // The writer is closed before its directory is deleted.
    writer_.reset();
    fs::remove_all(dir_);
    RegistryTest::TearDown();
  }
  void run(const std::string& sql, Connection* c = nullptr) {
    // A statement runs on the writer unless a connection is passed in; a failure stops the test
    // and shows the SQL and the error text.
    auto r = (c ? c : writer_.get())->execute_inner(sql, {}, std::nullopt);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
  }
  std::unique_ptr<Connection> reader() {
    return std::move(Connection::open_read_only(path_)).value();
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<Connection> writer_;
};

TEST_F(ReadModelConnectionTest, DemandThenEmptyCommitPublishesAndTheNextReaderAdopts) {
  auto first = reader();
  EXPECT_FALSE(first->col_index_ready("t"));
  // By the time the reader is open and has been asked about t, demand for t has been recorded,
  // while plain, which has no declared index, has none.
  EXPECT_TRUE(ro_index_demand_active(writer_->path(), "t"));
  EXPECT_FALSE(ro_index_demand_active(writer_->path(), "plain"));  // no declared index
  EXPECT_EQ(registry_sizes_for_testing().built, 0u);

  // An empty transaction is enough: its commit publishes because demand is active and the commit
  // clock is due on its first use.
  run("BEGIN");
  run("COMMIT");
  EXPECT_EQ(registry_sizes_for_testing().built, 1u);
  auto second = reader();
  EXPECT_TRUE(second->col_index_ready("t"));
  EXPECT_TRUE(second->id_index_ready("t"));
  // With the published indexes adopted, the filter on tag is answered without any full scan.
  second->store().reset_full_scan_count();
  run("SELECT n FROM t WHERE tag = 'g1' ORDER BY n", second.get());
  EXPECT_EQ(second->store().full_scan_count(), 0u);
}

TEST_F(ReadModelConnectionTest, CommitsWithinTheIntervalLeaveAPendingPublishForTheNextStatement) {
  auto r = reader();
  run("BEGIN");
  run("COMMIT");  // due: published
  ASSERT_EQ(registry_sizes_for_testing().built, 1u);
  // A write bumps the generation; the writer's indexes are dropped by the dirty commit.
  run("INSERT INTO t (id, tag, n) VALUES ('x', 'g9', 99)");
  advance_clock_for_testing(100ms);
  run("BEGIN");
  run("COMMIT");  // 100 ms after the last: not due, left pending
  EXPECT_EQ(pending_publish_tables(writer_->path()), std::vector<std::string>{"t"});
  const std::size_t before = registry_sizes_for_testing().built;
  // A statement on an unrelated table serves the pending publish for t, because no served publish
  // has happened yet, and adds one cache entry.
  run("SELECT COUNT(*) FROM plain");  // no served publish yet for t: due at once
  EXPECT_TRUE(pending_publish_tables(writer_->path()).empty());
  EXPECT_EQ(registry_sizes_for_testing().built, before + 1);

  // A second pending mark within 250 ms of the served publish waits for the interval.
  run("INSERT INTO t (id, tag, n) VALUES ('y', 'g9', 100)");
  run("BEGIN");
  run("COMMIT");
  EXPECT_EQ(pending_publish_tables(writer_->path()), std::vector<std::string>{"t"});
  run("SELECT COUNT(*) FROM plain");
  // Less than 250 ms after the served publish the mark stays; once the clock moves 250 ms, the
  // next statement serves it.
  EXPECT_EQ(pending_publish_tables(writer_->path()), std::vector<std::string>{"t"});
  advance_clock_for_testing(250ms);
  run("SELECT COUNT(*) FROM plain");
  EXPECT_TRUE(pending_publish_tables(writer_->path()).empty());
}

// Demand lasts strictly less than 900 s, so after 900 s the pending mark is dropped and nothing is
// built.
TEST_F(ReadModelConnectionTest, ExpiredDemandClearsPendingWithoutPublishing) {
  auto r = reader();
  mark_publish_pending(writer_->path(), "t");
  advance_clock_for_testing(900s);
  run("SELECT COUNT(*) FROM plain");
  EXPECT_TRUE(pending_publish_tables(writer_->path()).empty());
  EXPECT_EQ(registry_sizes_for_testing().built, 0u);
}

TEST_F(ReadModelConnectionTest, ExportAdoptAndRefresh) {
  run("PRAGMA journal_mode=WAL");  // a reader can tell that nothing was committed
  // After an explicit publish the export holds one entry, for t, because plain has no declared
  // index.
  ASSERT_TRUE(writer_->publish_read_models().ok());
  run("SELECT n FROM t ORDER BY n LIMIT 3");  // no ordered index declared on n: none built
  auto snapshot = writer_->export_built_indexes();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].table, "t");

  // Clearing the registries means the new reader can get the indexes only through
  // adopt_built_indexes.
  reset_registries_for_testing();
  auto r = reader();
  EXPECT_FALSE(r->col_index_ready("t"));
  r->adopt_built_indexes(snapshot);
  EXPECT_TRUE(r->col_index_ready("t"));
  EXPECT_TRUE(r->id_index_ready("t"));

  // Refresh without a commit keeps everything.
  auto moved = r->refresh_read_view();
  ASSERT_TRUE(moved.ok());
  // refresh_read_view reports whether the view moved; it returns false here because nothing has
  // been committed since the reader opened.
  EXPECT_FALSE(moved.value());
  EXPECT_TRUE(r->col_index_ready("t"));

  // A write bumps t's generation: the old snapshot no longer fits, the refresh drops t.
  run("INSERT INTO t (id, tag, n) VALUES ('x', 'g9', 99)");
  auto fresh = reader();
  EXPECT_FALSE(fresh->col_index_ready("t"));
  fresh->adopt_built_indexes(snapshot);
  // The snapshot carries t's old generation, so a reader opened after the insert does not take it.
  EXPECT_FALSE(fresh->col_index_ready("t"));
  moved = r->refresh_read_view();
  ASSERT_TRUE(moved.ok());
  // The older reader's refresh sees the commit, reports that the view moved, and drops t's
  // indexes.
  EXPECT_TRUE(moved.value());
  EXPECT_FALSE(r->col_index_ready("t"));

  // Inside a transaction the export is empty; publish is refused.
  run("BEGIN");
  EXPECT_TRUE(writer_->export_built_indexes().empty());
  auto refused = writer_->publish_read_models();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "publish_read_models: cannot run inside an open transaction");
  run("ROLLBACK");
  EXPECT_EQ(r->publish_read_models().error().display(),
            "publish_read_models: connection is not read-write");
  EXPECT_EQ(writer_->refresh_read_view().error().display(),
            "refresh_read_view: connection is not read-only");
}

}  // namespace
}  // namespace kelvoengine::conn
