/*
 * Tests of the B-tree layer on a simulated file system: the freelist and its trunk pages, overflow
 * chains, cursor lookups and scans, leaf and interior splits, deletes that borrow or merge,
 * in-place page edits, and a long random run checked against std::map, plus a multi-threaded read
 * test. TreeTest opens a pager, creates the root leaf once, commits it and begins a new write, so
 * each test body runs inside an open transaction on a one-leaf tree. The KELVO_LEAF_MAX_CELLS
 * variable, set through ScopedEnv, caps cells per page so that small key counts force splits and
 * merges. check() runs the page accounting check over the single root.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "io_sim.h"
#include "kelvobrain/btree/cursor.h"
#include "kelvobrain/btree/delete.h"
#include "kelvobrain/btree/overflow.h"
#include "kelvobrain/btree/split.h"
#include "kelvobrain/freelist.h"
#include "test_util.h"
#include "tree_check.h"

namespace kelvobrain::btree {
namespace {

using codec::Bytes;
using cursor::Cursor;
using pager::Pager;
using testing::expect_err;
using testing::expect_ok;

// Fills the value from the key, the byte index and the length (wrapping to 8 bits), so values of
// different keys or lengths differ. Comparing a read with value_of therefore checks the content,
// not only the size.
Bytes value_of(std::int64_t key, std::size_t len) {
  Bytes v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(key * 13 + i * 7 + len);
  return v;
}

// A store on the simulated file system with one tree, inside an open transaction.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // root keeps its value across reopen, so only the first call creates the root leaf. Committing
  // it gives rollback a state with an empty root to return to. The second begin_write leaves the
  // test inside a transaction.
  void open() {
    pager = expect_ok(Pager::open("/t/store.db", fs));
    expect_ok(pager->begin_write());
    if (root == 0) {
      root = expect_ok(pager->extend_file());
      expect_ok(cursor::init_root_leaf(*pager, root));
      expect_ok(pager->commit());
      expect_ok(pager->begin_write());
    }
  }
  // Destroying the pager drops all in-memory state; the reopen works on the same fs, so later
  // reads see only what the commit wrote.
  void commit_and_reopen() {
    expect_ok(pager->commit());
    pager.reset();
    open();
  }
  // A fresh cursor on the root for each use, so no test relies on a cursor's position from earlier
  // calls.
  Cursor cur() { return Cursor(*pager, root); }
  std::uint32_t header(std::size_t offset) { return expect_ok(pager->read_header_u32(offset)); }
  // An ASSERT failure here returns only from this helper; the calling test continues, with the
  // failure recorded.
  void check() {
    const std::string problem = testing::check_accounting(*pager, {root});
    ASSERT_EQ(problem, "");
  }

  // Declared before pager, so fs is destroyed after it.
  io::SimFileSystem fs;
  std::unique_ptr<Pager> pager;
  // 0 means the root has not been created yet; open() relies on this.
  std::uint32_t root = 0;
};

// ---- Freelist ----

TEST_F(TreeTest, FreelistLifoAndTrunks) {
  // With an empty freelist the freed page becomes the head, and allocating it brings the count and
  // head back to 0.
  const std::uint32_t a = expect_ok(pager->extend_file());
  expect_ok(freelist::free_page(*pager, a));
  EXPECT_EQ(header(page::kFreelistCountOffset), 1u);
  EXPECT_EQ(header(page::kFreelistHeadOffset), a);
  EXPECT_EQ(expect_ok(freelist::alloc_page(*pager)), a);
  EXPECT_EQ(header(page::kFreelistCountOffset), 0u);
  EXPECT_EQ(header(page::kFreelistHeadOffset), 0u);

  std::vector<std::uint32_t> pages;
  // 2047 frees: the first page becomes a trunk, the next 2045 fill its leaves (capacity 2045, per
  // the decode error below), and the last finds it full and becomes the new head trunk with no
  // leaves and next = pages[0].
  for (int i = 0; i < 2047; ++i) pages.push_back(expect_ok(pager->extend_file()));
  for (std::uint32_t p : pages) expect_ok(freelist::free_page(*pager, p));
  EXPECT_EQ(header(page::kFreelistCountOffset), 2047u);
  EXPECT_EQ(header(page::kFreelistHeadOffset), pages[2046]);
  const auto head =
      expect_ok(freelist::TrunkPage::decode(*expect_ok(pager->read_page(pages[2046]))));
  EXPECT_EQ(head.next, pages[0]);
  EXPECT_TRUE(head.leaves.empty());
  const auto first = expect_ok(freelist::TrunkPage::decode(*expect_ok(pager->read_page(pages[0]))));
  EXPECT_EQ(first.next, 0u);
  EXPECT_EQ(first.leaves, std::vector<std::uint32_t>(pages.begin() + 1, pages.end() - 1));
  EXPECT_EQ(expect_ok(freelist::freelist_pages(*pager)).size(), 2047u);
  // LIFO: the head trunk itself, then the last entry of the next trunk.
  EXPECT_EQ(expect_ok(freelist::alloc_page(*pager)), pages[2046]);
  // With the empty head trunk handed out, pages[0] is the head again and its last leaf,
  // pages[2045], comes next.
  EXPECT_EQ(expect_ok(freelist::alloc_page(*pager)), pages[2045]);
}

// a is freed first and becomes the trunk; b becomes its leaf. A second free of either is refused,
// so the duplicate check covers both the trunk page and its leaf list.
TEST_F(TreeTest, FreelistErrors) {
  const std::uint32_t a = expect_ok(pager->extend_file());
  const std::uint32_t b = expect_ok(pager->extend_file());
  expect_ok(freelist::free_page(*pager, a));
  expect_ok(freelist::free_page(*pager, b));
  struct Case {
    StoreError error;
    std::string display;
  };
  std::vector<Case> cases;
  cases.push_back(
      {expect_err(freelist::free_page(*pager, b)),
       fmt::format("freelist corruption: double free: page {} is already on the head trunk", b)});
  cases.push_back(
      {expect_err(freelist::free_page(*pager, a)),
       fmt::format("freelist corruption: double free: page {} is already on the head trunk", a)});
  // A zeroed page whose leaf count, read at offset 4, is one over capacity; decode rejects it
  // before reading any leaf.
  Bytes over(page::kPageSize, 0);
  page::store_u32(over.data() + 4, 2046);
  cases.push_back({expect_err(freelist::TrunkPage::decode(over)),
                   "freelist corruption: trunk leaf_count 2046 exceeds capacity 2045"});
  // A trunk chain that loops, a repeated leaf, a trunk past db_size.
  auto with_trunk = [&](std::uint32_t next, std::vector<std::uint32_t> leaves) {
    freelist::TrunkPage t{next, std::move(leaves)};
    expect_ok(pager->write_page(a, t.encode(page::kPageSize)));
    return expect_err(freelist::freelist_pages(*pager));
  };
  cases.push_back(
      {with_trunk(a, {}), fmt::format("freelist corruption: chain cycle: page {} repeated", a)});
  cases.push_back({with_trunk(0, {b, b}),
                   fmt::format("freelist corruption: chain cycle: leaf page {} repeated", b)});
  cases.push_back({with_trunk(900, {}),
                   fmt::format("freelist corruption: trunk page 900 exceeds db_size={}", b)});
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // The kind is checked only for the first case; the others are compared by message.
  EXPECT_EQ(cases[0].error.kind, StoreError::Kind::FreelistCorruption);
}

// ---- Overflow chains ----

TEST_F(TreeTest, OverflowChainSizesAndErrors) {
  // db0 is the size before the chains. 8184 bytes take one new page and 8185 take two, so the
  // second chain's last page holds just one payload byte.
  const std::uint32_t db0 = header(page::kDbSizeOffset);
  const Bytes one = value_of(1, 8184), two = value_of(2, 8185);
  const std::uint32_t p1 = expect_ok(overflow::write_overflow_chain(*pager, one));
  EXPECT_EQ(header(page::kDbSizeOffset), db0 + 1);
  const std::uint32_t p2 = expect_ok(overflow::write_overflow_chain(*pager, two));
  EXPECT_EQ(header(page::kDbSizeOffset), db0 + 3);
  // That page's next pointer at offset 0 is 0, which ends the chain; its single byte sits at
  // offset 4 and zero follows.
  const Bytes second = *expect_ok(pager->read_page(p2 + 1));
  EXPECT_EQ(page::load_u32(second.data()), 0u);
  EXPECT_EQ(second[4], two.back());
  EXPECT_EQ(second[5], 0);
  EXPECT_EQ(expect_ok(overflow::read_overflow_chain(*pager, p1, 8184)), one);
  EXPECT_EQ(expect_ok(overflow::read_overflow_chain(*pager, p2, 8185)), two);

  struct Case {
    StoreError error;
    std::string display;
  };
  // cyc's next pointer names itself, so both reading and freeing the chain must detect the loop
  // instead of running forever.
  const std::uint32_t cyc = expect_ok(pager->extend_file());
  Bytes loop(page::kPageSize, 0);
  page::store_u32(loop.data(), cyc);
  expect_ok(pager->write_page(cyc, loop));
  // The declared length is checked both ways: p2 holds 8185 bytes so 8184 is exceeded, and p1 ends
  // after 8184 bytes so 9000 is never reached. db_size in the out-of-bounds message is cyc, the
  // last page extended.
  const Case cases[] = {
      {expect_err(overflow::write_overflow_chain(*pager, {})),
       "integrity violation: overflow: payload must be non-empty"},
      {expect_err(overflow::read_overflow_chain(*pager, p2, 8184)),
       fmt::format("integrity violation: overflow chain from page {}: exceeds declared 8184 bytes",
                   p2)},
      {expect_err(overflow::read_overflow_chain(*pager, p1, 9000)),
       fmt::format("integrity violation: overflow chain from page {}: collected 8184 of 9000 bytes",
                   p1)},
      {expect_err(overflow::read_overflow_chain(*pager, cyc, 100000)),
       fmt::format("integrity violation: overflow chain cycle at page {}", cyc)},
      {expect_err(overflow::read_overflow_chain(*pager, 5000, 10)),
       fmt::format("page 5000 out of bounds (db_size={})", cyc)},
      {expect_err(overflow::free_overflow_chain(*pager, cyc)),
       fmt::format("integrity violation: overflow chain cycle during free at page {}", cyc)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// ---- Cursor ----

TEST_F(TreeTest, EmptyTreeAndBasicOperations) {
  // Every read on a fresh root leaf reports nothing rather than failing.
  auto c = cur();
  EXPECT_FALSE(expect_ok(c.get(1)).has_value());
  EXPECT_FALSE(expect_ok(c.max_key()).has_value());
  EXPECT_TRUE(expect_ok(c.full_scan()).empty());
  // insert returns true for a new key and false for a replacement; an empty value is stored like
  // any other.
  EXPECT_TRUE(expect_ok(c.insert(5, value_of(5, 10))));
  EXPECT_TRUE(expect_ok(c.insert(-1, value_of(-1, 3))));
  EXPECT_TRUE(expect_ok(c.insert(0, {})));
  EXPECT_FALSE(expect_ok(c.insert(5, value_of(6, 20))));  // replaced
  EXPECT_EQ(*expect_ok(c.get(5)), value_of(6, 20));
  EXPECT_EQ(expect_ok(pager->count_leaf_cells(root)), 3u);
  EXPECT_EQ(*expect_ok(c.max_key()), 5);
  const auto all = expect_ok(c.full_scan());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, -1);  // negative keys sort first
  EXPECT_EQ(all[1].first, 0);
  // Range bounds are inclusive, and lo > hi gives an empty result rather than an error.
  EXPECT_TRUE(expect_ok(c.range_scan(5, 4)).empty());
  EXPECT_EQ(expect_ok(c.range_scan(0, 0)).size(), 1u);
  EXPECT_EQ(expect_ok(c.range_scan(-100, 100)).size(), 3u);
  // Duplicate and absent keys in the sorted request: only 5 is present, and it comes back once.
  const std::int64_t wanted[] = {3, 3, 5, 5, 7};
  const auto got = expect_ok(c.get_many(wanted));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 5);
  // While the tree is one leaf, the leftmost leaf is the root itself.
  EXPECT_EQ(expect_ok(c.leftmost_leaf()), root);
}

// 8157 bytes is the largest inline value: db_size stays at root, the last page. One byte more
// spills into an overflow chain and db_size grows.
TEST_F(TreeTest, InlineLimitAndOverflowReplacement) {
  auto c = cur();
  expect_ok(c.insert(1, value_of(1, 8157)));
  EXPECT_EQ(header(page::kDbSizeOffset), root);  // inline: no new page
  expect_ok(c.insert(2, value_of(2, 8158)));
  const std::uint32_t grown = header(page::kDbSizeOffset);
  EXPECT_GT(grown, root);
  EXPECT_EQ(*expect_ok(c.get(2)), value_of(2, 8158));
  EXPECT_EQ(*expect_ok(c.get(1)), value_of(1, 8157));
  check();
  // Replacing the spilled value with a short one frees its chain.
  const std::uint32_t free_before = header(page::kFreelistCountOffset);
  // The 8158-byte value fits in one overflow page, so shortening it puts exactly one page on the
  // freelist.
  expect_ok(c.insert(2, value_of(2, 5)));
  EXPECT_EQ(header(page::kFreelistCountOffset), free_before + 1);
  check();
  // Deleting a spilled value frees its whole chain.
  expect_ok(c.insert(3, value_of(3, 30000)));
  const std::uint32_t free_mid = header(page::kFreelistCountOffset);
  EXPECT_TRUE(expect_ok(c.delete_key(3)));
  EXPECT_EQ(header(page::kFreelistCountOffset), free_mid + 4);
  check();
}

// Byte 0 of a page tells its kind: 13 for a leaf and 5 for an interior page, as the checks below
// read it. With a cap of 2, replacing a value in a full leaf must not split it; only a third
// distinct key does, and the root keeps its page number while becoming interior.
TEST_F(TreeTest, CellCapForcesSplitsButNotOnReplace) {
  testing::ScopedEnv cap("KELVO_LEAF_MAX_CELLS", "2");
  auto c = cur();
  expect_ok(c.insert(1, value_of(1, 10)));
  expect_ok(c.insert(2, value_of(2, 10)));
  EXPECT_EQ(expect_ok(pager->read_page(root))->at(0), 13);
  expect_ok(c.insert(2, value_of(2, 20)));  // replacement in a full leaf
  EXPECT_EQ(expect_ok(pager->read_page(root))->at(0), 13);
  expect_ok(c.insert(3, value_of(3, 10)));  // third key: split
  EXPECT_EQ(expect_ok(pager->read_page(root))->at(0), 5);
  check();
}

// Only digits with an optional leading plus are taken. Unset, empty, a minus sign, surrounding
// spaces, letters, a lone plus and values too large to parse fall back to 9999, and "0" is
// accepted as 0.
TEST(LeafMaxCells, Parsing) {
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {std::nullopt, 9999},
      {"", 9999},
      {"4", 4},
      {"+4", 4},
      {"-4", 9999},
      {" 4", 9999},
      {"4 ", 9999},
      {"x", 9999},
      {"0", 0},
      {"+", 9999},
      {"99999999999999999999999", 9999},
  };
  for (const auto& [value, want] : cases) {
    testing::ScopedEnv env("KELVO_LEAF_MAX_CELLS", value);
    EXPECT_EQ(cursor::leaf_max_cells(), want) << value.value_or("<unset>");
  }
}

// ---- Split ----

TEST_F(TreeTest, SplitKeepsTheRootAndPacksLeftPages) {
  {
    // Five keys under a cap of 4 leave a packed left leaf of 4 and a right leaf of 1, and the
    // separator is 5, the smallest key on the right. 200 keys then push the height to at least 4.
    testing::ScopedEnv cap("KELVO_LEAF_MAX_CELLS", "4");
    auto c = cur();
    for (int k = 1; k <= 5; ++k) expect_ok(c.insert(k, value_of(k, 8)));
    const auto node = expect_ok(page::read_interior_node(*expect_ok(pager->read_page(root))));
    ASSERT_EQ(node.children.size(), 2u);
    EXPECT_EQ(node.keys, std::vector<std::int64_t>{5});
    EXPECT_EQ(
        page::read_leaf_header(*expect_ok(pager->read_page(node.children[0]))).value().cell_count,
        4);
    EXPECT_EQ(
        page::read_leaf_header(*expect_ok(pager->read_page(node.children[1]))).value().cell_count,
        1);
    for (int k = 6; k <= 200; ++k) expect_ok(c.insert(k, value_of(k, 8)));
    const auto shape = testing::check_tree(*pager, root);
    ASSERT_EQ(shape.error, "");
    EXPECT_GE(shape.height, 4u);
    check();
  }
}

// Ascending inserts must fill every leaf but the last: 8176 usable bytes divided by 105 bytes per
// 100-byte value is 77 cells, with the remainder unused.
TEST_F(TreeTest, AscendingInsertsFillLeftLeaves) {
  auto c = cur();
  for (int k = 1000; k < 3000; ++k) expect_ok(c.insert(k, value_of(k, 100)));
  const auto shape = testing::check_tree(*pager, root);
  ASSERT_EQ(shape.error, "");
  const std::size_t per_leaf = (8188 - 12) / (2 + 2 + 1 + 100);  // 77 cells of 103 bytes
  for (std::size_t i = 0; i + 1 < shape.leaves.size(); ++i) {
    const auto h = page::read_leaf_header(*expect_ok(pager->read_page(shape.leaves[i]))).value();
    EXPECT_EQ(h.cell_count, per_leaf) << i;
  }
  check();
}

// 6000 keys in all (4000 shuffled, then 2000 descending negatives). At 77 per leaf the ideal is
// ceil(6000 / 77) = 78 leaves, so at most 158 leaves are allowed, an average fill of about half or
// better.
TEST_F(TreeTest, InsertsInsideTheKeyRangeKeepLeavesAtLeastHalfFull) {
  // Random and descending orders split leaves in the middle of their range; pages must stay
  // well filled instead of degenerating into one-cell leaves.
  std::vector<std::int64_t> keys(4000);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::int64_t>(i);
  std::mt19937_64 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  auto c = cur();
  for (const std::int64_t k : keys) expect_ok(c.insert(k, value_of(k, 100)));
  for (std::int64_t k = -1; k >= -2000; --k) expect_ok(c.insert(k, value_of(k, 100)));
  const auto shape = testing::check_tree(*pager, root);
  ASSERT_EQ(shape.error, "");
  const std::size_t per_leaf = (8188 - 12) / (2 + 2 + 1 + 100);
  const std::size_t ideal = (keys.size() + 2000 + per_leaf - 1) / per_leaf;
  EXPECT_LE(shape.leaves.size(), 2 * ideal + 2);
  check();
}

// The root is skipped because it may hold a single separator. Averaging at least 2 separators per
// non-root interior page under the cap of 4 means they stay half full on average.
TEST_F(TreeTest, InsertsInsideTheKeyRangeKeepInteriorPagesFilled) {
  // With a cap of 4 separators, a greedy split of a full interior page leaves a right page
  // with no separator at all; random inserts then keep splitting the full left page.
  testing::ScopedEnv cap("KELVO_LEAF_MAX_CELLS", "4");
  std::vector<std::int64_t> keys(3000);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::int64_t>(i);
  std::mt19937_64 rng(5);
  std::shuffle(keys.begin(), keys.end(), rng);
  auto c = cur();
  for (const std::int64_t k : keys) expect_ok(c.insert(k, value_of(k, 8)));
  const auto shape = testing::check_tree(*pager, root);
  ASSERT_EQ(shape.error, "");
  std::size_t interiors = 0, separators = 0;
  for (const std::uint32_t no : shape.pages) {
    const pager::PageRef image = expect_ok(pager->read_page(no));
    if (no == root || expect_ok(page::page_kind(*image)) != page::PageKind::Interior) continue;
    ++interiors;
    separators += expect_ok(page::read_interior_node(*image)).keys.size();
  }
  ASSERT_GT(interiors, 0u);
  EXPECT_GE(separators, 2 * interiors);  // at least half full on average
  check();
}

// Inserting into pages this transaction already wrote edits them in place; the pages must
// come out exactly as the rebuilds of a store that commits (and so rebuilds) every change.
class InPlaceTest : public TreeTest, public ::testing::WithParamInterface<const char*> {};

// An empty parameter leaves the variable unset. The second store must hand out the same root page
// number, or the page-by-page comparison would mean nothing.
TEST_P(InPlaceTest, EditedPagesEqualRebuiltPages) {
  testing::ScopedEnv cap("KELVO_LEAF_MAX_CELLS",
                         GetParam()[0] ? std::optional<std::string>(GetParam()) : std::nullopt);
  // The same tree in a second store that commits after every change.
  io::SimFileSystem other_fs;
  auto other = expect_ok(Pager::open("/t/store.db", other_fs));
  expect_ok(other->begin_write());
  ASSERT_EQ(expect_ok(other->extend_file()), root);
  expect_ok(cursor::init_root_leaf(*other, root));
  expect_ok(other->commit());
  std::mt19937_64 rng(11);
  // Random operations, then appends (splits that start a new page).
  for (int step = 0; step < 1600; ++step) {
    // The first 1200 steps use keys -300..699 with 10% deletes and 10% 9000-byte values; the last
    // 400 use ascending keys 1900..2299 with even codes only, so no deletes and 20% spills.
    const std::int64_t key =
        step < 1200 ? static_cast<std::int64_t>(rng() % 1000) - 300 : 700 + step;
    // The key, the operation and the length are drawn once per step, before the loop over both
    // pagers, so the two stores see the same sequence.
    const std::uint64_t what = step < 1200 ? rng() % 10 : 2 * (rng() % 5);
    const std::size_t len = what == 0 ? 9000 : 1 + rng() % 120;
    for (Pager* p : {pager.get(), other.get()}) {
      if (p == other.get()) expect_ok(p->begin_write());
      Cursor c(*p, root);
      if (what == 1) {
        expect_ok(c.delete_key(key));
      } else {
        expect_ok(c.insert(key, value_of(key, len)));
      }
      if (p == other.get()) expect_ok(p->commit());
    }
  }
  expect_ok(pager->commit());
  const std::uint32_t pages = header(format::kDbSizeOffset);
  ASSERT_EQ(pages, expect_ok(other->read_header_u32(format::kDbSizeOffset)));
  // Page 1 is not compared; every page from 2 to db_size must match byte for byte.
  for (std::uint32_t no = 2; no <= pages; ++no) {
    ASSERT_EQ(*expect_ok(pager->read_page(no)), *expect_ok(other->read_page(no))) << no;
  }
  check();
}

// Names the cases "none" and "cap4".
INSTANTIATE_TEST_SUITE_P(Caps, InPlaceTest, ::testing::Values("", "4"), [](const auto& info) {
  return info.param[0] ? std::string("cap") + info.param : std::string("none");
});

TEST_F(TreeTest, InPlaceEditsLeaveHeldImagesAlone) {
  auto c = cur();
  for (int k = 0; k < 20; k += 2) expect_ok(c.insert(k, value_of(k, 50)));
  // held keeps the current root image alive, so the next insert must write a new image rather than
  // change this one.
  const pager::PageRef held = expect_ok(pager->read_page(root));
  const Bytes before = *held;
  expect_ok(c.insert(7, value_of(7, 50)));  // a reader still holds the leaf: copy, not edit
  EXPECT_EQ(*held, before);
  EXPECT_EQ(*expect_ok(c.get(7)), value_of(7, 50));
  // The new image from the previous insert is held only by the pager, so this insert may edit it
  // in place; held must still show the original bytes.
  expect_ok(c.insert(9, value_of(9, 50)));  // nobody else holds the new image: edited
  EXPECT_EQ(*expect_ok(c.get(9)), value_of(9, 50));
  EXPECT_EQ(*expect_ok(c.get(7)), value_of(7, 50));
  EXPECT_EQ(*held, before);
  check();
}

// 70 cells of 110-byte values nearly fill the leaf. The spilled 9000- and 20000-byte values then
// force a split that has to carry overflow cells over to the new pages.
TEST_F(TreeTest, SplitRewritesSpilledValuesAndHandlesHugeInserts) {
  auto c = cur();
  for (int k = 0; k < 70; ++k) expect_ok(c.insert(k * 2, value_of(k, 110)));
  expect_ok(c.insert(1, value_of(1, 9000)));
  expect_ok(c.insert(3, value_of(3, 20000)));  // into a full leaf
  EXPECT_EQ(*expect_ok(c.get(3)), value_of(3, 20000));
  EXPECT_EQ(*expect_ok(c.get(1)), value_of(1, 9000));
  check();
}

TEST_F(TreeTest, SplitWithACorruptPathFails) {
  auto c = cur();
  for (int k = 0; k < 200; ++k) expect_ok(c.insert(k, value_of(k, 100)));
  // Moving to a key beyond all stored keys leaves the path ending at the rightmost leaf.
  const auto leaf = expect_ok(c.move_to(1000));
  cursor::Path bad = c.path();
  ASSERT_FALSE(bad.empty());
  const std::uint32_t stray = expect_ok(pager->extend_file());
  const Bytes cell = page::encode_inline_cell(4000, value_of(1, 10));
  const page::CellRef one[] = {cell};
  // stray is a valid one-cell leaf, but no parent on the path points to it, so the split cannot
  // find the child it replaces. The cap of 1 makes the insert split.
  expect_ok(split::write_leaf_group(*pager, stray, one, 0));
  testing::ScopedEnv env("KELVO_LEAF_MAX_CELLS", "1");
  EXPECT_EQ(expect_err(split::leaf_split_and_insert(*pager, bad, stray, 5000, value_of(1, 9000)))
                .display(),
            "integrity violation: split: old child not found in parent");
  (void)leaf;
}

// ---- Delete ----

TEST_F(TreeTest, DeleteAbsentWritesNothing) {
  auto c = cur();
  expect_ok(c.insert(1, value_of(1, 10)));
  commit_and_reopen();
  auto d = cur();
  // Deleting an absent key returns false and must dirty no page after a fresh reopen.
  EXPECT_FALSE(expect_ok(d.delete_key(2)));
  EXPECT_EQ(pager->dirty_page_count(), 0u);
}

TEST_F(TreeTest, DeleteEverythingCollapsesToTheRootLeaf) {
  // The caps run in sequence on one tree, each round emptying it, and the two degenerate caps come
  // last so they cannot disturb the collapse checks of the earlier rounds.
  for (const char* cap : {"4", "2", "", "1", "0"}) {
    testing::ScopedEnv env("KELVO_LEAF_MAX_CELLS",
                           cap[0] ? std::optional<std::string>(cap) : std::nullopt);
    const bool degenerate = cap[0] == '1' || cap[0] == '0';
    auto c = cur();
    for (int k = 0; k < 300; ++k)
      expect_ok(c.insert((k * 37) % 300, value_of(k, k % 7 == 0 ? 9000 : 30)));
    ASSERT_EQ(testing::check_tree(*pager, root).error, "");
    check();
    for (int k = 0; k < 300; ++k) {
      ASSERT_TRUE(expect_ok(c.delete_key((k * 11) % 300))) << cap << " " << k;
      if (k % 25 == 0) check();
    }
    EXPECT_FALSE(expect_ok(c.max_key()).has_value());
    EXPECT_TRUE(expect_ok(c.full_scan()).empty());
    check();
    // Below a cap of 2 a leaf can end up with no sibling to merge with: the tree stays
    // correct but need not collapse.
    if (degenerate) continue;
    EXPECT_EQ(expect_ok(pager->read_page(root))->at(0), 13) << cap;
    // Once collapsed, every page after the root must be on the freelist, none lost.
    EXPECT_EQ(header(page::kFreelistCountOffset), header(page::kDbSizeOffset) - root) << cap;
  }
}

// With a cap of 4, a leaf that drops to 2 cells is refilled, and a sibling lends only while it
// holds more than 2.
TEST_F(TreeTest, SmallCapDeletesBorrowThenMerge) {
  testing::ScopedEnv env("KELVO_LEAF_MAX_CELLS", "4");
  auto c = cur();
  for (int k = 1; k <= 7; ++k) expect_ok(c.insert(k, value_of(k, 8)));  // leaves [1..4] [5..7]
  auto leaves = [&] {
    std::vector<std::uint16_t> counts;
    for (std::uint32_t l : testing::check_tree(*pager, root).leaves) {
      counts.push_back(page::read_leaf_header(*expect_ok(pager->read_page(l))).value().cell_count);
    }
    return counts;
  };
  ASSERT_EQ(leaves(), (std::vector<std::uint16_t>{4, 3}));
  // [1..4][5,6] becomes [1,2,3][4,5,6]; the separator becomes 4, the new smallest key on the
  // right.
  expect_ok(c.delete_key(7));  // right leaf borrows 4 from the left
  EXPECT_EQ(leaves(), (std::vector<std::uint16_t>{3, 3}));
  EXPECT_EQ(expect_ok(page::read_interior_node(*expect_ok(pager->read_page(root)))).keys,
            std::vector<std::int64_t>{4});
  // [1,2,3][4,5] becomes [1,2][3,4,5].
  expect_ok(c.delete_key(6));  // left has 3 > 2: borrow again
  EXPECT_EQ(leaves(), (std::vector<std::uint16_t>{2, 3}));
  // [1,2][3,4]: neither sibling has a cell to spare, so they merge into one leaf of 4 and the root
  // becomes that leaf.
  expect_ok(c.delete_key(5));  // neither can lend: merge; the root collapses
  EXPECT_EQ(leaves(), (std::vector<std::uint16_t>{4}));
  EXPECT_EQ(expect_ok(pager->read_page(root))->at(0), 13);
  check();
}

// Four 4000-byte cells split at index 2, two on each side. A single cell cannot be split, and
// three 8000-byte cells leave two of them on one side of any split, which is too large for one
// page.
TEST(ByteMidpoint, ChoosesTheSmallestLargerHalf) {
  auto cells_of = [](std::vector<std::pair<int, std::size_t>> spec) {
    std::vector<Bytes> cells;
    for (const auto& [k, len] : spec)
      cells.push_back(page::encode_inline_cell(k, value_of(k, len)));
    return cells;
  };
  auto midpoint = [](const std::vector<Bytes>& cells) {
    const std::vector<page::CellRef> refs(cells.begin(), cells.end());
    return deletion::byte_midpoint_split(refs);
  };
  EXPECT_EQ(expect_ok(midpoint(cells_of({{0, 4000}, {1, 4000}, {2, 4000}, {3, 4000}}))), 2u);
  EXPECT_EQ(expect_err(midpoint(cells_of({{0, 4000}}))).detail,
            "redistribute needs at least two cells");
  EXPECT_EQ(expect_err(midpoint(cells_of({{1, 8000}, {2, 8000}, {3, 8000}}))).detail,
            "redistribute: no split keeps both halves within one page");

  std::vector<std::int64_t> keys;
  for (int i = 0; i < 9; ++i) keys.push_back(i);
  // Nine keys split at index 4.
  EXPECT_EQ(expect_ok(deletion::interior_byte_midpoint(keys)), 4u);
  keys.clear();
  // 2000 keys of 15 bytes make about 30 KB, more than two pages can hold however they are split.
  for (int i = 0; i < 2000; ++i) keys.push_back(-2000 + i);  // 15 bytes each: 30 KB
  EXPECT_EQ(expect_err(deletion::interior_byte_midpoint(keys)).detail,
            "interior redistribute: no split keeps both halves within one page");
}

TEST_F(TreeTest, PointReadsCostTreeHeight) {
  testing::ScopedEnv env("KELVO_LEAF_MAX_CELLS", "4");
  auto c = cur();
  for (int k = 0; k < 500; ++k) expect_ok(c.insert(k, value_of(k, 8)));
  const auto shape = testing::check_tree(*pager, root);
  pager->reset_read_count();
  // A point read costs one counted page read per level.
  expect_ok(c.get(250));
  EXPECT_EQ(pager->read_count(), shape.height);
  pager->reset_read_count();
  expect_ok(c.max_key());
  EXPECT_EQ(pager->read_count(), shape.height);  // one page per level, the last leaf once
  pager->reset_cells_visited_count();
  std::size_t seen = 0;
  // read_count is not reset before the scan, so the expected total is max_key's height plus height
  // counted reads for the scan, although ten cells under a cap of 4 span at least three leaves.
  expect_ok(
      c.scan_cells_with([&](std::int64_t, std::span<const std::uint8_t>) -> Result<cursor::Visit> {
        return ++seen == 10 ? cursor::Visit::Stop : cursor::Visit::Continue;
      }));
  EXPECT_EQ(seen, 10u);
  EXPECT_EQ(pager->cells_visited_count(), 10u);
  EXPECT_EQ(pager->read_count(), 2 * shape.height);  // scans use uncounted reads
}

// ---- Model-based random sequences ----

class ModelTest : public TreeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModelTest, RandomOperationsAgainstAnOrderedMap) {
  const char* cap = GetParam();
  testing::ScopedEnv env("KELVO_LEAF_MAX_CELLS",
                         cap[0] ? std::optional<std::string>(cap) : std::nullopt);
  // Each cap gets its own fixed seed, so runs repeat exactly. committed holds the model as of the
  // last commit, for rollback.
  std::mt19937_64 rng(std::hash<std::string>{}(cap));
  std::map<std::int64_t, Bytes> model, committed;
  // One draw in eight covers the full 64-bit range, negative values included, one gives -99..0,
  // and the rest 0..399, so keys repeat often.
  auto random_key = [&]() -> std::int64_t {
    switch (rng() % 8) {
      case 0:
        return static_cast<std::int64_t>(rng());
      case 1:
        return -static_cast<std::int64_t>(rng() % 100);
      default:
        return static_cast<std::int64_t>(rng() % 400);
    }
  };
  // One in 20 lengths sits at the inline limit (8157 or 8158), one spills to 9000..28999 bytes,
  // two are medium, and the rest are under 60 bytes.
  auto random_len = [&]() -> std::size_t {
    switch (rng() % 20) {
      case 0:
        return 8157 + rng() % 2;
      case 1:
        return 9000 + rng() % 20000;
      case 2:
      case 3:
        return 500 + rng() % 3000;
      default:
        return rng() % 60;
    }
  };
  auto compare = [&](const char* when, int step) {
    auto c = cur();
    const auto all = expect_ok(c.full_scan());
    ASSERT_EQ(all.size(), model.size()) << when << " step " << step;
    auto it = model.begin();
    for (const auto& [k, v] : all) {
      ASSERT_EQ(k, it->first) << when << " step " << step;
      ASSERT_EQ(v, it->second) << when << " key " << k;
      ++it;
    }
  };
  const int steps = 2500;
  for (int step = 0; step < steps; ++step) {
    auto c = cur();
    // 45% insert, 30% delete, 10% get, 5% range scan, 3% get_many, 4% commit with reopen, 3%
    // rollback.
    const int op = static_cast<int>(rng() % 100);
    if (op < 45) {
      const std::int64_t k = random_key();
      // Mixing in step makes a replaced value differ from the old one even when the length
      // repeats.
      const Bytes v = value_of(k + step, random_len());
      ASSERT_EQ(expect_ok(c.insert(k, v)), !model.count(k));
      model[k] = v;
    } else if (op < 75) {
      std::int64_t k = random_key();
      // Half the deletes are snapped to an existing key, the first at or above k or else the
      // smallest, so deletes often hit.
      if (!model.empty() && rng() % 2) {
        auto it = model.lower_bound(k);
        k = it == model.end() ? model.begin()->first : it->first;
      }
      ASSERT_EQ(expect_ok(c.delete_key(k)), model.erase(k) == 1) << step;
    } else if (op < 85) {
      const std::int64_t k = random_key();
      const auto got = expect_ok(c.get(k));
      ASSERT_EQ(got.has_value(), model.count(k) == 1);
      if (got) {
        ASSERT_EQ(*got, model[k]);
      }
    } else if (op < 90) {
      const std::int64_t lo = random_key();
      const std::int64_t span = static_cast<std::int64_t>(rng() % 100);
      // Keeps hi from overflowing: near the maximum key, the range shrinks to lo alone.
      const std::int64_t hi = lo > std::numeric_limits<std::int64_t>::max() - span ? lo : lo + span;
      const auto got = expect_ok(c.range_scan(lo, hi));
      std::vector<cursor::KeyValue> want;
      for (auto it = model.lower_bound(lo); it != model.end() && it->first <= hi; ++it) {
        want.emplace_back(it->first, it->second);
      }
      ASSERT_EQ(got, want);
    } else if (op < 93) {
      std::vector<std::int64_t> keys;
      for (int i = 0; i < 8; ++i) keys.push_back(random_key());
      // get_many gets the keys in ascending order; the expected list drops adjacent duplicates and
      // absent keys.
      std::sort(keys.begin(), keys.end());
      const auto got = expect_ok(c.get_many(keys));
      std::vector<cursor::KeyValue> want;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if ((i == 0 || keys[i] != keys[i - 1]) && model.count(keys[i])) {
          want.emplace_back(keys[i], model[keys[i]]);
        }
      }
      ASSERT_EQ(got, want);
    } else if (op < 97) {
      // The snapshot is taken before the commit, since the model and the store agree at this
      // point.
      committed = model;
      commit_and_reopen();
      compare("after reopen", step);
    } else {
      // After the rollback a new write is begun, because every step assumes an open transaction.
      expect_ok(pager->rollback());
      model = committed;
      expect_ok(pager->begin_write());
      compare("after rollback", step);
    }
    // Every tenth step checks page accounting and that max_key matches the model's largest key.
    if (step % 10 == 0) {
      ASSERT_EQ(testing::check_accounting(*pager, {root}), "") << "step " << step;
      const auto max = expect_ok(cur().max_key());
      ASSERT_EQ(max.has_value(), !model.empty());
      if (max) {
        ASSERT_EQ(*max, model.rbegin()->first);
      }
    }
  }
  compare("at the end", steps);
  check();
}

// Covers caps 1, 2 and 4 and the default.
INSTANTIATE_TEST_SUITE_P(Caps, ModelTest, ::testing::Values("1", "2", "4", ""),
                         [](const auto& info) {
                           return info.param[0] ? std::string("cap") + info.param
                                                : std::string("uncapped");
                         });

}  // namespace
}  // namespace kelvobrain::btree

namespace kelvobrain::btree {
namespace {

// Readers on several threads share one pager (cache budget forcing constant eviction and
// reloads) while another thread keeps committing: every read sees a complete value.
TEST(Concurrency, ReadersAndAWriterShareAPager) {
  io::SimFileSystem fs;
  auto p = expect_ok(Pager::open("/c/s.db", fs));
  expect_ok(p->begin_write());
  const std::uint32_t root = expect_ok(p->extend_file());
  expect_ok(cursor::init_root_leaf(*p, root));
  {
    Cursor c(*p, root);
    for (int k = 0; k < 3000; ++k) expect_ok(c.insert(k, value_of(k, 40)));
  }
  expect_ok(p->commit());
  // A budget of 4 keeps the readers evicting and reloading pages while the writer commits.
  p->set_cache_budget(4);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Each reader gets its own seed and reads only keys 0..2999, whose values never change.
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop) {
        // Keys below 3000 are never written again.
        const std::int64_t k = rng() % 3000;
        auto got = Cursor(*p, root).get(k);
        // A failed read, a missing key and wrong bytes all count as bad.
        if (!got.ok() || !got.value() || *got.value() != value_of(k, 40)) ++bad;
      }
    });
  }
  {
    Cursor c(*p, root);
    for (int round = 0; round < 20; ++round) {
      expect_ok(p->begin_write());
      // Writer keys start at 10000, disjoint from the readers' keys; every round is its own
      // transaction.
      for (int k = 0; k < 50; ++k) expect_ok(c.insert(10000 + round * 50 + k, value_of(k, 60)));
      expect_ok(p->commit());
    }
  }
  // Set only after the last commit, so readers run throughout; joining before the check makes bad
  // final.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kelvobrain::btree
