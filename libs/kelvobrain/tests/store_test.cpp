/*
 * Tests for the store's trees, transactions, cell counts, read-only refresh, leaf layout, fault
 * handling and integrity checker. Most tests open a Store on a temporary directory or a simulated
 * file system and create a tree. They then write either in single calls that commit on their own
 * or between begin_write and commit or rollback. Results are compared with a std::map model, or
 * with check_integrity, which returns an empty list when the store is sound. The Check fixture
 * builds a tree with freed pages and a spilled value, then damages it through the borrowed pager
 * or the raw file and compares the exact report lines.
 */
#include "kelvobrain/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <tuple>

#include "io_sim.h"
#include "kelvobrain/btree/page.h"
#include "kelvobrain/check.h"
#include "kelvobrain/freelist.h"
#include "test_util.h"

namespace kelvobrain::store {
namespace {

namespace page = btree::page;
using testing::expect_err;
using testing::expect_ok;

// A store and a borrowed view of its pager, for tests that read or damage pages directly.
std::pair<std::unique_ptr<Store>, pager::Pager*> open_with_pager(
    const std::string& path, io::FileSystem& fs = io::default_file_system()) {
  // The raw pointer is taken before the pager is moved into the Store, because p is empty after
  // the move; the caller must not use it once the Store is gone.
  auto p = expect_ok(pager::Pager::open(path, fs));
  pager::Pager* raw = p.get();
  return {Store::from_pager(std::move(p)), raw};
}

// Builds a value that depends only on the key and length, so expected values can be rebuilt from
// the key. Byte i is (k*13+i) mod 256; for k=2 the bytes start 26, 27, 28.
Bytes value_of(std::int64_t k, std::size_t len = 40) {
  Bytes v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(k * 13 + i);
  return v;
}

TEST(Store, FreshStoreAndTreeNumbers) {
  testing::TempDir dir;
  auto s = expect_ok(Store::open(dir.file("a.db")));
  // A fresh store holds three pages, so the first tree gets page 4.
  EXPECT_EQ(expect_ok(s->db_size()), 3u);
  EXPECT_EQ(expect_ok(s->free_page_count()), 0u);
  EXPECT_EQ(expect_ok(s->create_tree()), 4u);
  EXPECT_TRUE(expect_ok(s->check_integrity(4)).empty());
  Tree t = s->tree(4);
  expect_ok(s->begin_write());
  for (std::int64_t k = 0; k < 3000; ++k) expect_ok(t.insert(k, value_of(k, 200)));
  expect_ok(s->commit());
  expect_ok(s->begin_write());
  for (std::int64_t k = 0; k < 3000; ++k) expect_ok(t.delete_key(k));
  expect_ok(s->commit());
  ASSERT_GT(expect_ok(s->free_page_count()), 0u);
  const std::uint32_t db = expect_ok(s->db_size());
  // Always a fresh page at the end, never a freelist page.
  EXPECT_EQ(expect_ok(s->create_tree()), db + 1);
  EXPECT_EQ(expect_ok(s->create_tree()), db + 2);
}

TEST(Store, AutoCommitTransactionsAndCellCounts) {
  testing::TempDir dir;
  const std::string path = dir.file("a.db");
  std::uint32_t root = 0;
  {
    auto s = expect_ok(Store::open(path));
    root = expect_ok(s->create_tree());
    Tree t = s->tree(root);
    // No transaction is open, so each insert commits by itself; the reopen at the end shows these
    // writes were durable.
    for (std::int64_t k = 0; k < 10; ++k) expect_ok(t.insert(k, value_of(k)));
    EXPECT_EQ(expect_ok(t.count_cells()), 10);
    for (std::int64_t k : {1, 3, 5}) expect_ok(t.delete_key(k));
    expect_ok(t.delete_key(99));            // absent: not an error, no count change
    expect_ok(t.insert(0, value_of(100)));  // replacement: no count change
    // Ten inserts minus three deletes give 7; deleting the absent key and replacing key 0 leave
    // the count unchanged.
    EXPECT_EQ(expect_ok(t.count_cells()), 7);
    expect_ok(s->begin_write());
    for (std::int64_t k = 20; k < 25; ++k) expect_ok(t.insert(k, value_of(k)));
    // The count inside an open transaction includes its uncommitted inserts: 7+5=12. After the
    // rollback it is 7 again.
    EXPECT_EQ(expect_ok(t.count_cells()), 12);
    expect_ok(s->rollback());
    EXPECT_EQ(expect_ok(t.count_cells()), 7);
    EXPECT_EQ(expect_ok(t.get(20)), std::nullopt);
    EXPECT_EQ(expect_ok(t.get(0)), value_of(100));
    // A range whose low bound is above its high bound yields nothing rather than an error.
    EXPECT_EQ(expect_ok(t.range_scan(10, 5)).size(), 0u);
    EXPECT_EQ(expect_ok(t.range_scan(2, 6)).size(), 3u);  // 2, 4, 6
    EXPECT_EQ(expect_ok(t.max_key()), 9);
    const std::int64_t keys[] = {0, 1, 2, 9, 50};
    // Of keys 0, 1, 2, 9 and 50, only 0, 2 and 9 exist, since 1 was deleted and 50 was never
    // inserted.
    EXPECT_EQ(expect_ok(t.get_many(keys)).size(), 3u);
    // Adding INT64_MAX to a count of 7 is reported as INT64_MAX, not as a wrapped value. The
    // reopen below shows 7, so this adjustment is not persisted.
    s->adjust_cell_count(root, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(expect_ok(t.count_cells()), std::numeric_limits<std::int64_t>::max());
  }
  auto s = expect_ok(Store::open(path));
  Tree t = s->tree(root);
  EXPECT_EQ(expect_ok(t.count_cells()), 7);  // auto-commits were durable
  EXPECT_EQ(expect_ok(t.full_scan()).size(), 7u);
  EXPECT_EQ(s->full_scan_count(), 1u);
}

TEST(Store, WalModeReadOnlyRefreshClearsCounts) {
  testing::TempDir dir;
  const std::string path = dir.file("w.db");
  auto s = expect_ok(Store::open(path));
  expect_ok(s->enable_wal_mode());
  const std::uint32_t root = expect_ok(s->create_tree());
  for (std::int64_t k = 0; k < 5; ++k) expect_ok(s->tree(root).insert(k, value_of(k)));
  // A second, read-only store on the same file sees the writer's five auto-committed inserts.
  auto r = Store::from_pager(expect_ok(pager::Pager::open_read_only(path)));
  EXPECT_EQ(expect_ok(r->tree(root).count_cells()), 5);
  expect_ok(s->tree(root).insert(5, value_of(5)));
  // The reader keeps its view after the writer's sixth insert until refresh_read_only is called.
  // The call returns true, and the new count is then visible.
  EXPECT_EQ(expect_ok(r->tree(root).count_cells()), 5);
  EXPECT_TRUE(expect_ok(r->refresh_read_only()));
  EXPECT_EQ(expect_ok(r->tree(root).count_cells()), 6);
  // Writes through a read-only store fail.
  EXPECT_FALSE(r->tree(root).insert(9, value_of(9)).ok());
  EXPECT_TRUE(expect_ok(r->check_integrity(root)).empty());
}

TEST(Store, LeavesStayPackedAsTheLeafWriterPacksThem) {
  testing::TempDir dir;
  auto [s, pager] = open_with_pager(dir.file("p.db"));
  const std::uint32_t root = expect_ok(s->create_tree());
  // The fixed seed makes the keys and value lengths repeatable. Sixty cells of at most 89 bytes
  // stay in one leaf, which the root kind assertion confirms.
  std::mt19937_64 rng(3);
  expect_ok(s->begin_write());
  for (int i = 0; i < 60; ++i) {
    // Keys fall in [-50000, 49999]; a repeated key replaces the earlier value.
    const auto k = static_cast<std::int64_t>(rng() % 100000) - 50000;
    expect_ok(s->tree(root).insert(k, value_of(k, rng() % 90)));
  }
  expect_ok(s->commit());
  const pager::PageRef leaf = expect_ok(pager->read_page(root));
  ASSERT_EQ(expect_ok(page::page_kind(*leaf)), page::PageKind::Leaf);
  const std::size_t n = expect_ok(page::read_leaf_header(*leaf)).cell_count;
  std::vector<page::CellRef> cells;
  for (std::size_t i = 0; i < n; ++i) {
    cells.push_back(expect_ok(page::raw_leaf_cell_bytes(*leaf, i, page::kInlineLimit)));
  }
  // Re-serialising the leaf's raw cells with the same sibling and stamping the checksum must
  // reproduce the stored page byte for byte. This shows the tree writes leaves exactly as
  // write_leaf_from_raw lays them out.
  Bytes repacked = expect_ok(page::write_leaf_from_raw(cells, expect_ok(page::get_sibling(*leaf))));
  page::stamp_checksum(repacked);
  EXPECT_EQ(repacked, *leaf);
}

// Keys come back in full_scan order, which is ascending.
std::vector<std::int64_t> keys_of(Store& s, std::uint32_t root) {
  std::vector<std::int64_t> keys;
  for (const auto& [k, v] : expect_ok(s.tree(root).full_scan())) keys.push_back(k);
  return keys;
}

// A single-call write whose commit fails rolls its own transaction back: later single
// calls commit on their own instead of joining a transaction nobody will commit. An
// explicit transaction whose commit fails stays open for its owner to roll back.
TEST(StoreFaults, AFailedAutoCommitLeavesNoTransactionOpen) {
  using io::SimFileSystem;
  // The same sequence runs in journal mode and in write-ahead mode; only the index of the first
  // commit-time write or sync differs.
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead" : "journal");
    SimFileSystem fs;
    std::uint32_t root = 0;
    {
      auto s = expect_ok(Store::open("/a.db", fs));
      if (wal) expect_ok(s->enable_wal_mode());
      root = expect_ok(s->create_tree());
      Tree t = s->tree(root);
      // In journal mode begin_write writes the journal header and syncs the directory.
      const std::uint64_t first_of_commit = wal ? 1 : 2;
      expect_ok(t.insert(1, value_of(1)));
      // The write fault makes insert 2 fail, and its own transaction is rolled back, so key 2 is
      // absent after the reopen.
      fs.arm(SimFileSystem::Op::Write, first_of_commit, SimFileSystem::FaultKind::Enospc);
      EXPECT_FALSE(t.insert(2, value_of(2)).ok());
      fs.disarm();
      for (std::int64_t k = 3; k < 8; ++k) expect_ok(t.insert(k, value_of(k)));
      fs.arm(SimFileSystem::Op::Sync, first_of_commit, SimFileSystem::FaultKind::Eio);
      // The sync fault makes the delete of 3 fail, so key 3 survives, while the later delete of 4
      // commits. The keys left are 1, 3, 5, 6 and 7, a count of 5.
      EXPECT_FALSE(t.delete_key(3).ok());
      fs.disarm();
      expect_ok(t.delete_key(4));
      EXPECT_EQ(expect_ok(t.count_cells()), 5);

      expect_ok(s->begin_write());
      expect_ok(t.insert(9, value_of(9)));
      // In the explicit transaction the first write is already the commit's, so index 1 is armed
      // in both modes.
      fs.arm(SimFileSystem::Op::Write, 1, SimFileSystem::FaultKind::Enospc);
      EXPECT_FALSE(s->commit().ok());
      fs.disarm();
      // The failed commit leaves the transaction open, so a second begin_write is refused until
      // rollback discards key 9.
      EXPECT_EQ(expect_err(s->begin_write()).detail, "begin_write: a transaction is already open");
      expect_ok(s->rollback());
    }
    auto s = expect_ok(Store::open("/a.db", fs));
    EXPECT_EQ(keys_of(*s, root), (std::vector<std::int64_t>{1, 3, 5, 6, 7}));
    EXPECT_TRUE(expect_ok(s->check_integrity(root)).empty());
  }
}

// Deleting and inserting among values that spill rewrites only the pages a rebalance or
// a split touches: moved cells keep their overflow chains. Measured as the pages each
// operation newly dirties inside one long transaction (a re-spilled chain would show up
// as fresh pages by the hundred).
TEST(Store, RebalanceAndSplitMoveSpilledCellsWithoutRewritingTheirChains) {
  testing::TempDir dir;
  auto [s, pager] = open_with_pager(dir.file("o.db"));
  const std::uint32_t root = expect_ok(s->create_tree());
  Tree t = s->tree(root);
  std::mt19937_64 rng(11);
  std::map<std::int64_t, Bytes> model;
  // Values of 20000 to 20063 bytes each spill into an overflow chain.
  auto value = [&](std::int64_t k) {
    return value_of(k, 20000 + static_cast<std::size_t>(rng() % 64));
  };
  std::size_t worst_insert = 0, worst_delete = 0;
  expect_ok(s->begin_write());
  // Keys are drawn from [0, 99999], so repeats replace earlier values; the model map keeps only
  // the latest value per key.
  for (std::int64_t i = 0; i < 1200; ++i) {
    const std::int64_t k = static_cast<std::int64_t>(rng() % 100000);
    // The pager's dirty count before and after each operation gives the pages that operation newly
    // dirtied in the long transaction.
    const std::size_t before = pager->dirty_page_count();
    expect_ok(t.insert(k, model[k] = value(k)));
    worst_insert = std::max(worst_insert, pager->dirty_page_count() - before);
  }
  expect_ok(s->commit());
  std::vector<std::int64_t> keys;
  for (const auto& [k, v] : model) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), rng);
  expect_ok(s->begin_write());
  // Walking the shuffled keys in steps of three and deleting positions i and i+1 removes about two
  // thirds of them, enough to trigger rebalancing.
  for (std::size_t i = 0; i < keys.size(); i += 3) {
    for (const std::size_t j : {i, i + 1}) {
      if (j >= keys.size()) continue;
      const std::size_t before = pager->dirty_page_count();
      expect_ok(t.delete_key(keys[j]));
      worst_delete = std::max(worst_delete, pager->dirty_page_count() - before);
      model.erase(keys[j]);
    }
  }
  expect_ok(s->commit());
  // An insert: its 3-page chain, a new leaf, a new interior page or two when the split
  // climbs, a freelist trunk. A delete: at most a sibling and a parent not yet dirty (the
  // freed chain goes onto an already dirty trunk, or makes one trunk).
  EXPECT_LE(worst_insert, 8u);
  EXPECT_LE(worst_delete, 4u);
  std::map<std::int64_t, Bytes> stored;
  for (auto& [k, v] : expect_ok(t.full_scan())) stored.emplace(k, std::move(v));
  EXPECT_EQ(stored, model);
  EXPECT_TRUE(expect_ok(s->check_integrity(root)).empty());
}

// Every write and sync of a write-ahead commit and of a checkpoint fails in turn, or the
// power is cut there: the store reopens at a committed state and checks clean.
TEST(StoreFaults, WalCommitAndCheckpointFaultsLeaveASoundStore) {
  using io::SimFileSystem;
  using KV = std::vector<KeyValue>;
  auto scan = [](Store& st, std::uint32_t root) { return expect_ok(st.tree(root).full_scan()); };
  std::size_t faults = 0;
  // Tries each fault kind on each write or sync index n of either path. The innermost loop stops
  // at the first n where the path completes, meaning n is past that path's last operation.
  for (const auto op : {SimFileSystem::Op::Write, SimFileSystem::Op::Sync}) {
    for (const auto kind : {SimFileSystem::FaultKind::Eio, SimFileSystem::FaultKind::PowerCut}) {
      for (const bool checkpoint : {false, true}) {
        for (std::uint64_t n = 1;; ++n) {
          SimFileSystem fs;
          auto s = expect_ok(Store::open("/f.db", fs));
          expect_ok(s->enable_wal_mode());
          const std::uint32_t root = expect_ok(s->create_tree());
          expect_ok(s->begin_write());
          for (std::int64_t k = 0; k < 400; ++k)
            expect_ok(s->tree(root).insert(k, value_of(k, 150)));
          expect_ok(s->commit());
          // Only the commit path checkpoints here. The checkpoint path leaves the 400-key commit
          // in the log for the faulted checkpoint to move.
          if (!checkpoint) expect_ok(s->checkpoint());
          const KV committed = scan(*s, root);
          // next records the state seen inside the transaction just before commit. After a power
          // cut the commit may already be durable, so either state is accepted on reopen.
          KV next = committed;
          fs.arm(op, n, kind);
          bool ok = true;
          if (checkpoint) {
            ok = s->checkpoint().ok();
          } else {
            ok = s->begin_write().ok();
            // Keys 200, 203, … 698 overwrite some existing keys with new values and add keys above
            // 399.
            for (std::int64_t k = 200; ok && k < 700; k += 3)
              ok = s->tree(root).insert(k, value_of(k + 1, 90)).ok();
            if (ok) next = scan(*s, root);
            ok = ok && s->commit().ok();
          }
          // No fault fired, so this path has no operation at index n and the loop ends.
          if (ok) break;
          ++faults;
          if (kind == SimFileSystem::FaultKind::PowerCut) {
            s.reset();
            // A power cut drops the store without closing it and restarts the simulated file
            // system before reopening.
            fs.restart(0.5, n);
          } else {
            // After an I/O error the store stays usable: rollback must restore the committed view
            // before it is closed.
            expect_ok(s->rollback());
            EXPECT_EQ(scan(*s, root), committed);
            s.reset();
            fs.disarm();
          }
          auto reopened = expect_ok(Store::open("/f.db", fs));
          const KV view = scan(*reopened, root);
          // An I/O error must leave exactly the committed state; only a power cut may also leave
          // the new one.
          EXPECT_TRUE(view == committed ||
                      (kind == SimFileSystem::FaultKind::PowerCut && view == next))
              << "n=" << n << " checkpoint=" << checkpoint;
          EXPECT_EQ(expect_ok(reopened->check_integrity(root)), std::vector<std::string>{}) << n;
        }
      }
    }
  }
  EXPECT_GT(faults, 12u);  // every write and sync of both paths was hit
}

// ---- Integrity check ----

class Check : public ::testing::Test {
 protected:
  // Even keys 0 to 3998 with 100-byte values fill many leaves, and key 100001 carries a spilled
  // value. Deleting the first 600 keys frees more than one page. The checker must be clean before
  // a test damages anything.
  void SetUp() override {
    path = dir.file("c.db");
    std::tie(s, pager) = open_with_pager(path);
    root = expect_ok(s->create_tree());
    Tree t = s->tree(root);
    expect_ok(s->begin_write());
    for (std::int64_t k = 0; k < 2000; ++k) expect_ok(t.insert(k * 2, value_of(k, 100)));
    expect_ok(t.insert(100001, value_of(1, 20000)));  // a spilled value
    expect_ok(s->commit());
    expect_ok(s->begin_write());
    for (std::int64_t k = 0; k < 600; ++k) expect_ok(t.delete_key(k * 2));
    expect_ok(s->commit());
    ASSERT_GT(expect_ok(s->free_page_count()), 1u);
    ASSERT_EQ(lines(), std::vector<std::string>{});
  }
  // The integrity report for the fixture's tree; an empty list means no problems were found.
  std::vector<std::string> lines() { return expect_ok(s->check_integrity(root)); }
  // The leaves of the tree, left to right.
  std::vector<std::uint32_t> leaves() {
    // The walk runs with no key bounds from the root and collects the leaf page numbers in
    // left-to-right order.
    check::Walk walk;
    walk.db_size = expect_ok(s->db_size());
    check::walk_tree(*pager, walk, root, std::nullopt, std::nullopt, std::nullopt);
    return walk.leaves;
  }

  testing::TempDir dir;
  std::string path;
  std::unique_ptr<Store> s;
  pager::Pager* pager = nullptr;
  std::uint32_t root = 0;
};

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l == text) return true;
  }
  return false;
}

TEST_F(Check, ReadsEveryPageOnce) {
  // Each tree page, overflow page and freelist trunk is read once (warm or cold).
  check::Walk walk;
  walk.db_size = expect_ok(s->db_size());
  check::walk_tree(*pager, walk, root, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(walk.overflow_pages.empty());
  ASSERT_GT(walk.leaves.size(), 2u);
  // Reading the freelist alone measures how many trunk reads the check adds on top of the tree and
  // overflow pages.
  pager->reset_read_count();
  expect_ok(freelist::freelist_pages(*pager));
  const std::uint64_t trunk_reads = pager->read_count();
  ASSERT_GT(trunk_reads, 0u);
  for (const bool cold : {false, true}) {
    // A zero cache budget makes the second pass cold. Both passes must read the same number of
    // pages: every tree, overflow and trunk page exactly once.
    if (cold) pager->set_cache_budget(0);
    pager->reset_read_count();
    ASSERT_EQ(lines(), std::vector<std::string>{});
    EXPECT_EQ(pager->read_count(),
              walk.tree_pages.size() + walk.overflow_pages.size() + trunk_reads)
        << (cold ? "cold" : "warm");
  }
}

TEST_F(Check, PageOnTheTreeAndTheFreelist) {
  const std::uint32_t leaf = leaves()[1];
  expect_ok(s->begin_write());
  // Freeing a leaf that the tree still references puts one page on both the tree and the freelist.
  expect_ok(freelist::free_page(*pager, leaf));
  expect_ok(s->commit());
  const auto out = lines();
  EXPECT_TRUE(
      has_line(out, "pages on both the live tree and the freelist: [" + std::to_string(leaf) + "]"))
      << ::testing::PrintToString(out);
}

TEST_F(Check, FreelistCountOffByOne) {
  const std::uint32_t n = expect_ok(s->free_page_count());
  expect_ok(s->begin_write());
  // The header's freelist count is lowered by one while the real list is unchanged.
  expect_ok(pager->update_header_u32(page::kFreelistCountOffset, n - 1));
  expect_ok(s->commit());
  EXPECT_EQ(lines(), std::vector<std::string>{"freelist count mismatch: header says " +
                                              std::to_string(n - 1) + ", actual freelist has " +
                                              std::to_string(n) + " pages"});
}

TEST_F(Check, TrailingPage) {
  const std::uint32_t db = expect_ok(s->db_size());
  {
    // An 8192-byte page of zeros is appended directly to the file, bypassing the pager, so the
    // header's db_size stays one short.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const std::string zero(8192, '\0');
    out.write(zero.data(), zero.size());
  }
  EXPECT_EQ(lines(), std::vector<std::string>{"file has " + std::to_string(db + 1) +
                                              " pages but header db_size=" + std::to_string(db) +
                                              ": 1 trailing pages past the recorded extent"});
}

// A header that claims far more pages than the file holds is one line, not one orphan line
// per missing page.
TEST_F(Check, HeaderClaimingMorePagesThanTheStoreHolds) {
  const std::uint32_t db = expect_ok(s->db_size());
  expect_ok(s->begin_write());
  // The header claims 2,000,000 pages. The checker reports the gap once instead of one orphan line
  // per missing page.
  expect_ok(pager->update_header_u32(page::kDbSizeOffset, 2'000'000));
  expect_ok(s->commit());
  EXPECT_EQ(lines(),
            std::vector<std::string>{"header db_size=2000000 exceeds the " + std::to_string(db) +
                                     " pages the store holds: " + std::to_string(2'000'000 - db) +
                                     " missing pages not swept"});
}

TEST_F(Check, SwappedCells) {
  const std::uint32_t leaf = leaves()[2];
  const pager::PageRef image = expect_ok(pager->read_page(leaf));
  const auto keys = expect_ok(page::read_leaf_keys(*image, page::kInlineLimit));
  const std::size_t n = keys.size();
  std::vector<page::CellRef> cells;
  for (std::size_t i = 0; i < n; ++i) {
    cells.push_back(expect_ok(page::raw_leaf_cell_bytes(*image, i, page::kInlineLimit)));
  }
  // Swapping the first and last cells breaks the order inside the leaf at position 1. It also puts
  // the leaf's smallest key last, which breaks the key sequence across pages.
  std::swap(cells[0], cells[n - 1]);
  Bytes swapped = expect_ok(page::write_leaf_from_raw(cells, expect_ok(page::get_sibling(*image))));
  expect_ok(s->begin_write());
  expect_ok(pager->write_page(leaf, std::move(swapped)));
  expect_ok(s->commit());
  const auto out = lines();
  const std::string p = "page " + std::to_string(leaf);
  EXPECT_TRUE(has_line(out, p + ": leaf keys not strictly in order at position 1 (keys[0]=" +
                                std::to_string(keys[n - 1]) +
                                ", keys[1]=" + std::to_string(keys[1]) + ")"))
      << ::testing::PrintToString(out);
  bool cross = false;
  for (const auto& l : out)
    cross |= l.rfind(
                 "cross-page key ordering violation: global key sequence not strictly ascending at "
                 "position",
                 0) == 0;
  EXPECT_TRUE(cross) << ::testing::PrintToString(out);
}

TEST_F(Check, SecondTreeIsOrphanedAndCorruptPagesAreReported) {
  // A second tree's root page is reachable from neither the first tree nor the freelist, so it is
  // the only problem the first tree's check reports.
  const std::uint32_t other = expect_ok(s->create_tree());
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "page " + std::to_string(other) +
                         ": allocated but not reachable from the tree and not on the freelist "
                         "(orphaned page)"});
  // Checked from the second root, all of the first tree's pages look orphaned, giving many lines.
  EXPECT_TRUE(expect_ok(s->check_integrity(other)).size() > 10);  // the first tree's pages
  // A damaged leaf is reported and the walk goes on.
  const std::uint32_t leaf = leaves()[1];
  // The store is closed before its file is edited directly, then reopened.
  s.reset();
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    // Page n starts at byte (n-1)*8192; one byte 100 bytes into the leaf is overwritten, which
    // breaks its checksum.
    f.seekp(std::streamoff{leaf - 1} * 8192 + 100);
    f.put('\x7f');
  }
  std::tie(s, pager) = open_with_pager(path);
  const auto out = lines();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(
      out[0].rfind("page " + std::to_string(leaf) + ": read error: checksum mismatch on page", 0),
      0u)
      << out[0];
  // The unreadable leaf is reported first, and the walk keeps going and reports further problems.
  EXPECT_GT(out.size(), 2u);  // leaf chain, orphan lines follow
}

TEST(CheckEdges, RootOutOfRangeAndFreshStore) {
  testing::TempDir dir;
  auto s = expect_ok(Store::open(dir.file("e.db")));
  // A fresh store has db_size 3, so root 9 is out of range.
  EXPECT_EQ(
      expect_ok(s->check_integrity(9)),
      (std::vector<std::string>{"page 9: root page number out of allocated range (db_size=3)"}));
  EXPECT_EQ(expect_ok(s->create_tree()), 4u);
  EXPECT_TRUE(expect_ok(s->check_integrity(4)).empty());
}

TEST(CheckRandomized, CleanOnEveryStateOfRandomWork) {
  testing::TempDir dir;
  auto s = expect_ok(Store::open(dir.file("r.db")));
  expect_ok(s->enable_wal_mode());
  const std::uint32_t root = expect_ok(s->create_tree());
  Tree t = s->tree(root);
  std::map<std::int64_t, Bytes> model;
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    // About three rounds in four commit; the rest roll back and the model is restored from its
    // copy.
    const bool keep = rng() % 4 != 0;
    expect_ok(s->begin_write());
    auto before = model;
    for (int i = 0; i < 150; ++i) {
      // Keys fall in [-1500, 1499]; about one operation in three is a delete, and deleting an
      // absent key is allowed.
      const std::int64_t k = static_cast<std::int64_t>(rng() % 3000) - 1500;
      if (rng() % 3 == 0) {
        expect_ok(t.delete_key(k));
        model.erase(k);
      } else {
        // About one value in fifty is 9000 to 28999 bytes long and spills; the others are under
        // 400 bytes.
        const std::size_t len = rng() % 50 == 0 ? 9000 + rng() % 20000 : rng() % 400;
        const Bytes v = value_of(k + round, len);
        expect_ok(t.insert(k, v));
        model[k] = v;
      }
    }
    if (keep) {
      expect_ok(s->commit());
    } else {
      expect_ok(s->rollback());
      model = before;
    }
    // A checkpoint runs every seventh round (0, 7, … 35), so checks see both checkpointed and
    // uncheckpointed states.
    if (round % 7 == 0) expect_ok(s->checkpoint());
    ASSERT_EQ(expect_ok(s->check_integrity(root)), std::vector<std::string>{}) << round;
    // After each commit or rollback, the tree's cell count must equal the model's size.
    ASSERT_EQ(expect_ok(t.count_cells()), static_cast<std::int64_t>(model.size()));
  }
  const auto all = expect_ok(t.full_scan());
  ASSERT_EQ(all.size(), model.size());
  auto it = model.begin();
  for (const auto& [k, v] : all) {
    EXPECT_EQ(k, it->first);
    EXPECT_EQ(v, it->second);
    ++it;
  }
}

}  // namespace
}  // namespace kelvobrain::store
