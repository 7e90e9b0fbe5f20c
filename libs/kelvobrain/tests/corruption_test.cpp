// Corrupted stores: random bytes of a page are changed and the checksum re-stamped, so
// the damage gets past the checksum and reaches the decoders. Every operation must then
// return (a value or an error) without reading out of bounds (the sanitizer build checks
// that) and without looping.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "io_sim.h"
#include "kelvobrain/btree/cursor.h"
#include "kelvobrain/btree/page.h"
#include "kelvobrain/freelist.h"
#include "test_util.h"

namespace kelvobrain {
namespace {

using codec::Bytes;
using testing::expect_ok;
namespace page = btree::page;

TEST(Corruption, DamagedPagesNeverCrashTheStore) {
  testing::ScopedEnv cap("KELVO_LEAF_MAX_CELLS", "6");
  io::SimFileSystem fs;
  std::uint32_t root = 0;
  {
    auto p = expect_ok(pager::Pager::open("/f/s.db", fs));
    expect_ok(p->begin_write());
    root = expect_ok(p->extend_file());
    expect_ok(btree::cursor::init_root_leaf(*p, root));
    btree::cursor::Cursor c(*p, root);
    for (int k = -50; k < 250; ++k) {
      expect_ok(
          c.insert(k * 3, Bytes(k % 40 == 0 ? 9000 : 20 + (k & 15), static_cast<std::uint8_t>(k))));
    }
    for (int k = 0; k < 60; ++k) expect_ok(c.delete_key(k * 3));
    expect_ok(p->commit());
  }
  const Bytes pristine = *fs.contents("/f/s.db");
  const std::size_t pages = pristine.size() / page::kPageSize;
  const char* seed = std::getenv("KELVO_FUZZ_SEED");
  std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 99);
  int failures = 0;
  const int iterations =
      std::getenv("KELVO_FUZZ_ITERATIONS") ? std::atoi(std::getenv("KELVO_FUZZ_ITERATIONS")) : 500;
  for (int iter = 0; iter < iterations; ++iter) {
    Bytes img = pristine;
    // Mostly tree, overflow and freelist pages; sometimes the header page.
    const std::size_t victim = rng() % 8 == 0 ? 0 : 1 + rng() % (pages - 1);
    std::uint8_t* pg = img.data() + victim * page::kPageSize;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < flips; ++f) {
      // Headers (of B-tree, trunk and overflow pages, and the header page's fields) are
      // hit more often than the rest.
      const std::size_t at = rng() % 3 == 0 ? rng() % 40 : rng() % page::kChecksumOffset;
      pg[at] = static_cast<std::uint8_t>(rng());
    }
    page::stamp_checksum(std::span<std::uint8_t>(pg, page::kPageSize));
    fs.set_contents("/f/s.db", img);
    auto opened = pager::Pager::open("/f/s.db", fs);
    if (!opened.ok()) {
      ++failures;
      continue;
    }
    pager::Pager& p = *opened.value();
    btree::cursor::Cursor c(p, root);
    int errors = 0;
    errors += !c.get(static_cast<std::int64_t>(rng() % 900)).ok();
    errors += !c.full_scan().ok();
    errors += !c.range_scan(-200, 400).ok();
    errors += !c.max_key().ok();
    const std::int64_t batch[] = {-9, 3, 3, 300, 600, 747};
    errors += !c.get_many(batch).ok();
    errors += !freelist::freelist_pages(p).ok();
    errors += !p.count_leaf_cells(c.leftmost_leaf().ok() ? c.leftmost_leaf().value() : root).ok();
    if (p.begin_write().ok()) {
      for (int k = 0; k < 20; ++k) {
        const std::int64_t key = static_cast<std::int64_t>(rng() % 900) - 150;
        errors += !(rng() % 2 ? c.insert(key, Bytes(rng() % 3 ? 30 : 9500, 1)).ok()
                              : c.delete_key(key).ok());
      }
      (void)p.rollback();
    }
    failures += errors > 0;
  }
  std::printf("corrupted stores that reported errors: %d of %d\n", failures, iterations);
  EXPECT_GT(failures, 0);
}

// A damaged freelist link (a trunk or leaf number past the store's end, or the header page)
// must be refused before a page is written there: writing it would grow the file to wherever
// the link points, or overwrite the header. The committed file stays as it was.
TEST(Corruption, FreelistLinksOutsideTheStoreAreRefused) {
  io::SimFileSystem fs;
  {
    auto p = expect_ok(pager::Pager::open("/f/s.db", fs));
    expect_ok(p->begin_write());
    for (int i = 0; i < 5; ++i) expect_ok(p->extend_file());
    // The first freed page becomes the head trunk, the next three its leaves.
    for (std::uint32_t no = 4; no <= 7; ++no) expect_ok(freelist::free_page(*p, no));
    expect_ok(p->commit());
  }
  const Bytes pristine = *fs.contents("/f/s.db");
  constexpr std::size_t kHead = format::kFreelistHeadOffset;
  const std::uint32_t head = format::load_u32(pristine.data() + kHead);
  const std::uint32_t db_size = format::load_u32(pristine.data() + format::kDbSizeOffset);
  const std::size_t last_leaf = (head - 1) * page::kPageSize + format::kTrunkEntriesOffset + 2 * 4;
  struct Case {
    const char* what;
    std::size_t offset;  // of the damaged u32 in the file
    std::uint32_t value;
  };
  const Case cases[] = {
      {"leaf far past the end", last_leaf, 0xe0e0e0e0},
      {"leaf just past the end", last_leaf, db_size + 1},
      {"leaf is the header page", last_leaf, 1},
      {"head trunk past the end", kHead, 0xe0e0e0e0},
      {"head trunk is the header page", kHead, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes img = pristine;
    format::store_u32(img.data() + c.offset, c.value);
    const std::size_t damaged_page = c.offset / page::kPageSize * page::kPageSize;
    page::stamp_checksum(std::span<std::uint8_t>(img.data() + damaged_page, page::kPageSize));
    fs.set_contents("/f/s.db", img);

    auto p = expect_ok(pager::Pager::open("/f/s.db", fs));
    expect_ok(p->begin_write());
    auto taken = freelist::alloc_page(*p);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().kind, StoreError::Kind::FreelistCorruption) << taken.error().debug();
    // Freeing onto a damaged head trunk is refused as well.
    if (c.offset == kHead) {
      EXPECT_FALSE(freelist::free_page(*p, 2).ok());
    }
    EXPECT_FALSE(freelist::free_page(*p, 0xe0e0e0e0).ok());
    EXPECT_FALSE(freelist::free_page(*p, 1).ok());
    expect_ok(p->rollback());
    EXPECT_EQ(*fs.contents("/f/s.db"), img);
  }
}

// Pages come into being only through extend_file: a write past db_size is refused.
TEST(Corruption, WritesPastTheStoreSizeAreRefused) {
  io::SimFileSystem fs;
  auto p = expect_ok(pager::Pager::open("/f/s.db", fs));
  expect_ok(p->begin_write());
  const std::uint32_t last = expect_ok(p->extend_file());
  expect_ok(p->write_page(last, Bytes(page::kPageSize, 0)));
  for (const std::uint32_t no : {last + 1, 0xe0e0e0e0u}) {
    auto wrote = p->write_page(no, Bytes(page::kPageSize, 0));
    ASSERT_FALSE(wrote.ok());
    EXPECT_EQ(wrote.error().kind, StoreError::Kind::PageOutOfBounds);
  }
  expect_ok(p->commit());
  EXPECT_EQ(fs.contents("/f/s.db")->size(), std::size_t{last} * page::kPageSize);
}

}  // namespace
}  // namespace kelvobrain
