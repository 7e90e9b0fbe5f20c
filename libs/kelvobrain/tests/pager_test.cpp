/*
 * Tests the pager's on-disk store: creating a file, exclusive locking, error reports,
 * transactions, checksums, the page cache, journal recovery and how it behaves under injected
 * faults. Most tests open a Pager on a temporary file or on a SimFileSystem, write pages with
 * write_generation inside begin_write/commit, and capture the result with snapshot. The fault
 * tests then arm a failure on the simulated file system, run a commit, and reopen the same path to
 * check that recovery gives back the last committed view. A Pager must be destroyed or unlocked
 * before the same path can be opened again, because open takes an exclusive lock.
 */
#include "kelvobrain/pager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "io_sim.h"
#include "kelvobrain/format.h"
#include "kelvobrain/journal.h"
#include "test_util.h"

namespace kelvobrain::pager {
namespace {

namespace page = btree::page;
using io::SimFileSystem;
using testing::expect_err;
using testing::expect_ok;
using testing::pattern;
using testing::snapshot;
using testing::write_generation;

// A new store is three pages long, its file mode is 0600, it has a checksummed header page and it
// leaves no journal behind.
TEST(Pager, FreshFileLayoutAndPermissions) {
  testing::TempDir dir;
  const std::string path = dir.file("fresh.db");
  {
    auto p = expect_ok(Pager::open(path));
    // The header's db_size field counts pages from 1, so a fresh store reports 3.
    EXPECT_EQ(expect_ok(p->read_header_u32(page::kDbSizeOffset)), 3u);
    EXPECT_EQ(expect_ok(p->physical_page_count()), 3u);
    // Page 2 of a fresh file is all zeros, so its page-type byte is 0 and page_kind rejects it.
    const PageRef zero = expect_ok(p->read_page(2));
    EXPECT_EQ(expect_err(page::page_kind(*zero)).detail, "unknown page-type byte 0x00");
  }
  // The pager was destroyed at the end of the scope above, so the file is checked with nothing
  // holding it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Three pages of 8192 bytes each: 24576 bytes on disk.
  EXPECT_EQ(st.st_size, 3 * 8192);
  std::ifstream in(path, std::ios::binary);
  Bytes header(8192);
  in.read(reinterpret_cast<char*>(header.data()), 8192);
  // The expected header is the fresh header image with its checksum stamped, compared byte for
  // byte with the first page read from disk.
  Bytes expected = page::fresh_header_page();
  page::stamp_checksum(expected);
  EXPECT_EQ(header, expected);
  EXPECT_FALSE(std::filesystem::exists(journal::journal_path_for(path)));
}

// The lock is held per open pager: a second open fails with would_block whether it runs in this
// process or in a forked child.
TEST(Pager, LockIsExclusiveInThisAndOtherProcesses) {
  testing::TempDir dir;
  const std::string path = dir.file("locked.db");
  auto p = expect_ok(Pager::open(path));
  // The first pager is still alive, so the lock is still held.
  const StoreError e = expect_err(Pager::open(path));
  EXPECT_EQ(e.kind, StoreError::Kind::Io);
  EXPECT_EQ(e.display(),
            "io error: store is locked: try_lock failed because the operation would block");
  EXPECT_EQ(e.io_code, std::make_error_code(std::errc::operation_would_block));

  // The child reports its result through its exit status, since gtest expectations raised in the
  // child would not reach the parent.
  const pid_t child = ::fork();
  // The child uses _exit so that it skips the atexit handlers and the stdio flushing it inherited
  // from the parent.
  if (child == 0) {
    auto r = Pager::open(path);
    const bool ok =
        !r.ok() &&
        r.error().detail == "store is locked: try_lock failed because the operation would block";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // unlock drops the lock without destroying p.
  expect_ok(p->unlock());
  auto again = expect_ok(Pager::open(path));  // the lock went with unlock
}

// Checks the text and fields of each error the pager reports for bad page numbers, bad image
// sizes, misuse of transactions and use after unlock.
TEST(Pager, ErrorTable) {
  testing::TempDir dir;
  auto p = expect_ok(Pager::open(dir.file("errors.db")));
  struct Case {
    const char* name;
    StoreError error;
    std::string display;
  };
  // Pages are numbered from 1 up to db_size, so both 0 and 4 are out of bounds in a three-page
  // store, and a page image must be exactly 8192 bytes long.
  const Case cases[] = {
      {"page 0", expect_err(p->read_page(0)), "page 0 out of bounds (db_size=3)"},
      {"past db_size", expect_err(p->read_page(4)), "page 4 out of bounds (db_size=3)"},
      {"scan past db_size", expect_err(p->read_page_scan(9)), "page 9 out of bounds (db_size=3)"},
      {"short image", expect_err(p->write_page(2, Bytes(8191))),
       "integrity violation: write_page: data length 8191 != page_size 8192"},
      {"commit idle", expect_err(p->commit()),
       "integrity violation: commit: no transaction is open"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display) << c.name;
  // An out-of-bounds error carries the requested page and the db_size it was checked against, as
  // well as its text.
  const StoreError oob = expect_err(p->read_page(4));
  EXPECT_EQ(oob.kind, StoreError::Kind::PageOutOfBounds);
  EXPECT_EQ(oob.page_no, 4u);
  EXPECT_EQ(oob.db_size, 3u);

  // With no transaction open, rollback succeeds and does nothing.
  expect_ok(p->rollback());  // no transaction: nothing to do
  expect_ok(p->begin_write());
  EXPECT_EQ(expect_err(p->begin_write()).display(),
            "integrity violation: begin_write: a transaction is already open");
  expect_ok(p->rollback());

  expect_ok(p->begin_write());
  expect_ok(p->write_page(2, pattern(1, 2)));
  // Unlock while a transaction holds dirty page 2: the file closes, but the page stays in memory.
  expect_ok(p->unlock());
  EXPECT_FALSE(p->is_open());
  // Cached pages stay readable; everything touching the file fails.
  EXPECT_TRUE(p->read_page(2).ok());
  // Any call that needs the file reports not_connected once the file is closed.
  const StoreError closed = expect_err(p->commit());
  EXPECT_EQ(closed.display(), "io error: pager file already closed");
  EXPECT_EQ(closed.io_code, std::make_error_code(std::errc::not_connected));
  expect_ok(p->rollback());
  // begin_write still succeeds on a closed pager, but writing page 3 needs the file and fails.
  expect_ok(p->begin_write());
  EXPECT_EQ(expect_err(p->write_page(3, pattern(1, 3))).display(),
            "io error: pager file already closed");
  EXPECT_EQ(expect_err(p->physical_page_count()).display(), "io error: pager file already closed");
}

// A committed state survives a reopen, and a rolled-back transaction leaves the memory view, the
// file length and the journal as they were after the last commit.
TEST(Pager, CommitPersistsAndRollbackRestores) {
  testing::TempDir dir;
  const std::string path = dir.file("tx.db");
  std::vector<Bytes> committed;
  {
    auto p = expect_ok(Pager::open(path));
    expect_ok(p->begin_write());
    // The store ends up with 8 pages: the 3 fresh pages plus the 5 this generation adds.
    write_generation(*p, 1, 5);
    expect_ok(p->commit());
    EXPECT_EQ(p->dirty_page_count(), 0u);
    committed = snapshot(*p);
    ASSERT_EQ(committed.size(), 8u);

    expect_ok(p->begin_write());
    write_generation(*p, 2, 4);
    EXPECT_EQ(snapshot(*p).size(), 12u);
    // The rolled-back generation had added 4 pages, taking the store to 12.
    expect_ok(p->rollback());
    EXPECT_EQ(snapshot(*p), committed);
    // After the rollback the file is 8 pages long, so the rolled-back growth is not left on disk.
    EXPECT_EQ(expect_ok(p->physical_page_count()), 8u);
    EXPECT_FALSE(std::filesystem::exists(journal::journal_path_for(path)));
  }
  auto p = expect_ok(Pager::open(path));
  EXPECT_EQ(snapshot(*p), committed);
}

TEST(Pager, CommitStampsInPlaceOnlyImagesNobodyElseHolds) {
  // Commit stamps each dirty page's checksum where it lies unless a reader still holds the
  // image: that reader must keep seeing the bytes it was given.
  for (const bool wal : {false, true}) {
    SimFileSystem fs;
    auto p = expect_ok(Pager::open("/h.db", fs));
    if (wal) expect_ok(p->enable_wal_mode());
    expect_ok(p->begin_write());
    write_generation(*p, 1, 3);
    // Both references are taken before the commit, so the commit sees these images as held by a
    // reader.
    const PageRef held = expect_ok(p->read_page(3));
    const PageRef held_header = expect_ok(p->read_page(1));
    const Bytes held_bytes = *held, held_header_bytes = *held_header;
    // What the pager should show after the commit: every page with its checksum stamped.
    std::vector<Bytes> stamped = snapshot(*p);
    for (Bytes& b : stamped) page::stamp_checksum(b);
    expect_ok(p->commit());
    // Commit must not stamp the held images in place, so their bytes stay exactly as they were
    // handed out.
    EXPECT_EQ(*held, held_bytes) << wal;
    EXPECT_EQ(*held_header, held_header_bytes) << wal;
    EXPECT_EQ(snapshot(*p), stamped) << wal;
    // Destroys the pager to release the lock, so the same path can be reopened.
    p.reset();
    auto reopened = expect_ok(Pager::open("/h.db", fs));  // every page verifies
    EXPECT_EQ(snapshot(*reopened), stamped) << wal;
  }
}

// Pages dirtied outside a transaction belong to the next transaction: a rollback throws them away,
// and a commit writes them out.
TEST(Pager, RollbackDropsChangesMadeOutsideATransaction) {
  SimFileSystem fs;
  auto p = expect_ok(Pager::open("/o.db", fs));
  // A budget of 1 shows that the dirty header and the new page stay cached anyway.
  p->set_cache_budget(1);
  const std::uint32_t n = expect_ok(p->extend_file());  // no transaction: dirty pages only
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(expect_ok(p->read_header_u32(page::kDbSizeOffset)), 4u);
  // The rollback of this empty transaction also drops the growth made before it.
  expect_ok(p->begin_write());
  expect_ok(p->rollback());
  // db_size goes back from 4 to 3, so page 4 no longer exists.
  EXPECT_EQ(expect_ok(p->read_header_u32(page::kDbSizeOffset)), 3u);
  EXPECT_EQ(expect_err(p->read_page(4)).kind, StoreError::Kind::PageOutOfBounds);
  // Committed by the next commit otherwise.
  expect_ok(p->extend_file());
  expect_ok(p->begin_write());
  expect_ok(p->commit());
  p.reset();
  // The extension made outside the transaction was written out by the empty commit.
  auto reopened = expect_ok(Pager::open("/o.db", fs));
  EXPECT_EQ(expect_ok(reopened->read_header_u32(page::kDbSizeOffset)), 4u);
}

// Flips one bit at offset 100 in each page of a six-page store in turn and expects a CRC mismatch
// that names that page.
TEST(Pager, FlippedByteInAnyPageIsACrcMismatch) {
  testing::TempDir dir;
  const std::string path = dir.file("crc.db");
  {
    auto p = expect_ok(Pager::open(path));
    expect_ok(p->begin_write());
    write_generation(*p, 3, 3);
    expect_ok(p->commit());
  }
  // Pages 1 to 6 are the 3 fresh pages plus the 3 that generation 3 adds.
  for (std::uint32_t victim = 1; victim <= 6; ++victim) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // For victim 3: (3 - 1) * 8192 + 100 = 16484.
    const std::streamoff at = (victim - 1) * 8192 + 100;
    f.seekg(at);
    char c;
    f.get(c);
    f.seekp(at);
    // XOR with 0x10 changes exactly one bit, so the byte always differs from before.
    f.put(static_cast<char>(c ^ 0x10));
    f.close();
    auto opened = Pager::open(path);
    // The header is checked when the store opens, so damage to page 1 fails the open; other pages
    // fail only when they are read.
    StoreError e =
        victim == 1 ? expect_err(std::move(opened)) : expect_err(opened.value()->read_page(victim));
    EXPECT_EQ(e.kind, StoreError::Kind::CrcMismatch);
    EXPECT_EQ(e.page_no, victim);
    EXPECT_NE(e.expected, e.actual);
    // Overwriting the result destroys the pager held in it.
    opened = Result<std::unique_ptr<Pager>>(err(e));  // release the lock before repairing
    // Restores the byte so that each round finds exactly one damaged page.
    f.open(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.put(c);
  }
}

// Under a cache budget only clean pages are evicted, the least recently used first; dirty pages
// stay cached even when that exceeds the budget.
TEST(Pager, BudgetEvictsOnlyCleanPagesOldestFirst) {
  testing::TempDir dir;
  auto p = expect_ok(Pager::open(dir.file("budget.db")));
  expect_ok(p->begin_write());
  // 23 pages in all: 3 fresh plus 20.
  write_generation(*p, 4, 20);
  expect_ok(p->commit());
  const auto committed = snapshot(*p);

  // Budget 0 evicts every clean page at once.
  p->set_cache_budget(0);
  EXPECT_EQ(p->cached_page_count(), 0u);
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t n = 1; n <= committed.size(); ++n) {
      EXPECT_EQ(*expect_ok(p->read_page(n)), committed[n - 1]);
      EXPECT_LE(p->cached_page_count(), 1u);  // only the page just loaded
    }
  }
  // Dirty pages are never evicted; the cache may stay above the budget.
  expect_ok(p->begin_write());
  // Pages 2 to 10 are nine dirty pages, more than the budget of 0 allows.
  for (std::uint32_t n = 2; n <= 10; ++n) expect_ok(p->write_page(n, pattern(5, n)));
  EXPECT_EQ(p->dirty_page_count(), 9u);
  EXPECT_GE(p->cached_page_count(), 9u);
  for (std::uint32_t n = 2; n <= 10; ++n)
    EXPECT_EQ((*expect_ok(p->read_page(n)))[0], pattern(5, n)[0]);
  expect_ok(p->rollback());
  EXPECT_EQ(snapshot(*p), committed);

  // With a budget of 3, reading pages 2 to 10 in order leaves the three most recently read pages
  // cached, which are 8, 9 and 10.
  p->set_cache_budget(3);
  for (std::uint32_t n = 2; n <= 10; ++n) expect_ok(p->read_page(n));
  EXPECT_EQ(p->cached_page_count(), 3u);
  // LRU by tick: touching page 8 keeps it over pages 9 and 10 loaded before it.
  expect_ok(p->read_page(9));
  expect_ok(p->read_page(8));
  // read_count is taken before the read of page 11, which is not cached, so that read must go to
  // the file exactly once.
  const std::uint64_t reads = p->read_count();
  expect_ok(p->read_page(11));
  EXPECT_EQ(p->read_count(), reads + 1);
  p->set_cache_budget(std::nullopt);
}

// Scan reads go to the file without adding pages to the cache and without adding to read_count.
TEST(Pager, ScanReadsDoNotFillTheCacheOrCount) {
  testing::TempDir dir;
  auto p = expect_ok(Pager::open(dir.file("scan.db")));
  expect_ok(p->begin_write());
  write_generation(*p, 6, 5);
  expect_ok(p->commit());
  auto reopened_path = dir.file("scan.db");
  p.reset();
  // Reopening starts from the cache that open fills, which the scans must leave unchanged.
  p = expect_ok(Pager::open(reopened_path));
  const std::size_t cached = p->cached_page_count();
  p->reset_read_count();
  for (std::uint32_t n = 2; n <= 8; ++n) {
    const PageRef image = expect_ok(p->read_page_scan(n));
    // Compares all but the last 4 bytes of each 8192-byte image with the pattern, which is not
    // checksum-stamped.
    EXPECT_TRUE(std::equal(image->begin(), image->begin() + 8188, pattern(6, n).begin()));
  }
  EXPECT_EQ(p->cached_page_count(), cached);
  EXPECT_EQ(p->read_count(), 0u);
}

// ---- Journal recovery ----

class JournalRecovery : public ::testing::Test {
 protected:
  // A store with 6 committed pages (generation 1) and a crash image: generation 2 half
  // written over the main file with its committed journal left behind.
  void SetUp() override {
    {
      // The fixture builds a crashed commit on the simulated file system, so each test can swap in
      // a journal of its own before reopening.
      auto p = expect_ok(Pager::open(path, fs));
      expect_ok(p->begin_write());
      write_generation(*p, 1, 3);
      expect_ok(p->commit());
      // committed holds 6 pages: 3 fresh plus the 3 that generation 1 adds.
      committed = snapshot(*p);
      expect_ok(p->begin_write());
      write_generation(*p, 2, 2);
      // Cut power at the second main-file write: journal complete, main file half done.
      fs.arm(SimFileSystem::Op::Write, 5, SimFileSystem::FaultKind::PowerCut);
      // The power cut makes the commit fail and leaves the journal and a half-written main file
      // behind.
      EXPECT_FALSE(p->commit().ok());
    }
    fs.restart(1.0);  // keep every write that was issued
    // The journal bytes exactly as the crash left them.
    journal_image = *fs.contents(jpath);
  }

  SimFileSystem fs;
  const std::string path = "/db/store.db";
  const std::string jpath = "/db/store.db.journal";
  std::vector<Bytes> committed;
  Bytes journal_image;
};

// Opening the store replays the committed journal, which restores generation 1 and removes the
// journal.
TEST_F(JournalRecovery, CommittedJournalIsReplayed) {
  // More than the 16-byte journal header, so the u32 at offset 12 can be read.
  ASSERT_GT(journal_image.size(), 16u);
  EXPECT_EQ(page::load_u32(journal_image.data() + 12), 6u);  // pages 1..6 pre-existed
  auto p = expect_ok(Pager::open(path, fs));
  EXPECT_EQ(snapshot(*p), committed);
  EXPECT_FALSE(fs.exists(jpath));
}

// A journal with the other magic and no 8-byte trailer is still replayed.
TEST_F(JournalRecovery, LegacyJournalWithoutTrailerIsReplayed) {
  Bytes legacy = journal_image;
  std::memcpy(legacy.data(), "KELVO-JRNL", 10);
  // Drops the 8-byte integrity trailer from the end.
  legacy.resize(legacy.size() - 8);
  fs.set_contents(jpath, legacy);
  auto p = expect_ok(Pager::open(path, fs));
  EXPECT_EQ(snapshot(*p), committed);
}

// Damage to a journal that looks committed stops the open with an integrity error and leaves both
// the journal and the main file untouched.
TEST_F(JournalRecovery, DamagedJournalsFailTheOpenAndStayInPlace) {
  const Bytes main_before = *fs.contents(path);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string detail;
  };
  // Layout used by the cases: a 16-byte header, then one record per page, each a 4-byte page
  // number and an 8192-byte image, then an 8-byte trailer; for 6 pages 16 + 6 * 8196 + 8 = 49200
  // bytes.
  const std::vector<Case> cases = {
      {"trailer", [](Bytes& j) { j.back() ^= 1; }, "journal integrity trailer mismatch"},
      {"image byte", [](Bytes& j) { j[16 + 4 + 100] ^= 1; }, "journal integrity trailer mismatch"},
      {"truncated", [](Bytes& j) { j.resize(j.size() - 1); },
       "journal truncated: have 49199 bytes, need 49200 for 6 pages"},
      {"page 0", [](Bytes& j) { page::store_u32(j.data() + 16, 0); },
       "journal page 0 out of bounds (db_pages=6)"},
      {"page past file", [](Bytes& j) { page::store_u32(j.data() + 16 + 8196, 99); },
       "journal page 99 out of bounds (db_pages=6)"},
  };
  // Each case starts again from the intact journal, so exactly one kind of damage is tested at a
  // time.
  for (const Case& c : cases) {
    Bytes j = journal_image;
    c.damage(j);
    fs.set_contents(jpath, j);
    const StoreError e = expect_err(Pager::open(path, fs));
    EXPECT_EQ(e.kind, StoreError::Kind::Integrity) << c.name;
    EXPECT_EQ(e.detail, c.detail) << c.name;
    // Open must leave the damaged journal in place for a later attempt.
    EXPECT_EQ(*fs.contents(jpath), j) << c.name;
    EXPECT_EQ(*fs.contents(path), main_before) << c.name;
  }
}

// A journal too short to hold a header, one with a different magic, or one with a page count of 0
// counts as uncommitted: open deletes it and does not replay it.
TEST_F(JournalRecovery, UncommittedOrForeignJournalsAreDeleted) {
  // Ten bytes is less than the 16-byte header.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"ten bytes", Bytes(journal_image.begin(), journal_image.begin() + 10)},
      {"other magic",
       [&] {
         Bytes j = journal_image;
         j[0] = 'X';
         return j;
       }()},
      {"count zero",
       [&] {
         Bytes j = journal_image;
         page::store_u32(j.data() + 12, 0);
         return j;
       }()},
  };
  for (const auto& [name, j] : cases) {
    fs.set_contents(jpath, j);
    auto p = expect_ok(Pager::open(path, fs));
    EXPECT_FALSE(fs.exists(jpath)) << name;
    // The main file was left as the crash left it: page 2 already rewritten, page 3 not.
    EXPECT_NE(*expect_ok(p->read_page_scan(2)), committed[1]) << name;
    EXPECT_EQ(*expect_ok(p->read_page_scan(3)), committed[2]) << name;
  }
}

// A transaction that only adds pages has no before-images for them, so the journal records page 1
// alone.
TEST(Journal, AppendOnlyTransactionJournalsPageOneAlone) {
  SimFileSystem fs;
  {
    auto p = expect_ok(Pager::open("/s.db", fs));
    expect_ok(p->begin_write());
    for (int i = 0; i < 3; ++i) {
      // Each new page is written straight away, so the transaction touches the header and three
      // new pages.
      const std::uint32_t n = expect_ok(p->extend_file());
      expect_ok(p->write_page(n, pattern(9, n)));
    }
    fs.arm(SimFileSystem::Op::Write, 3, SimFileSystem::FaultKind::PowerCut);  // first main write
    EXPECT_FALSE(p->commit().ok());
  }
  fs.restart();
  const Bytes j = *fs.contents("/s.db.journal");
  // Header, one 8196-byte record and the 8-byte trailer.
  ASSERT_EQ(j.size(), 16u + 8196u + 8u);
  // The record count at offset 12 is 1, and the first record's page number at offset 16 is page 1.
  EXPECT_EQ(page::load_u32(j.data() + 12), 1u);
  EXPECT_EQ(page::load_u32(j.data() + 16), 1u);
}

// KELVO_FSYNC_MODE is read at each commit, and only the exact value "fast" switches the three file
// syncs to data-only syncs.
TEST(Journal, FsyncModeIsReadOnEveryCommit) {
  SimFileSystem fs;
  auto p = expect_ok(Pager::open("/m.db", fs));
  struct Case {
    std::optional<std::string> mode;
    bool data_only;
  } cases[] = {
      {"fast", true}, {"FAST", false}, {"fast ", false}, {std::nullopt, false}, {"full", false}};
  // Case, trailing space and a missing variable are all treated as full syncs.
  for (const Case& c : cases) {
    testing::ScopedEnv env("KELVO_FSYNC_MODE", c.mode);
    expect_ok(p->begin_write());
    expect_ok(p->write_page(2, pattern(1, 2)));
    fs.disarm();
    expect_ok(p->commit());
    // Two journal syncs and one main-file sync; the directory sync is always full.
    EXPECT_EQ(fs.sync_count(), 4u);
    // With "fast", 3 of the 4 syncs are data-only, because the directory sync stays a full one.
    EXPECT_EQ(fs.data_sync_count(), c.data_only ? 3u : 0u) << c.mode.value_or("<unset>");
  }
}

// Recomputes the journal checksum by hand for one record (page 7, with only its first two words
// set) and compares the result with journal_checksum.
TEST(Journal, ChecksumMatchesTheDefinition) {
  // A zeroed 8192-byte image gives 1024 pairs of 32-bit words.
  journal::Record r{7, Bytes(8192, 0)};
  page::store_u32(r.image.data(), 0x01020304);
  page::store_u32(r.image.data() + 4, 0x05060708);
  // s1 = s2 = 1; s1 = 1 + 1 + 7 = 9; s2 = 1 + 9 = 10; then the first pair, then zeros.
  std::uint32_t s1 = 9, s2 = 10;
  // The first pair adds its words into both running sums.
  s1 += 0x01020304 + s2;
  s2 += 0x05060708 + s1;
  // The other 1023 pairs are zero, so only the running sums feed each other; the u32 arithmetic
  // wraps modulo 2^32, just as the function's does.
  for (int i = 1; i < 1024; ++i) {
    s1 += s2;
    s2 += s1;
  }
  const auto sums = journal::journal_checksum(1, std::span(&r, 1));
  EXPECT_EQ(sums.first, s1);
  EXPECT_EQ(sums.second, s2);
}

// ---- Faults during a commit ----

// Opens a store with two committed generations' worth of setup, arms the fault, runs a
// commit of generation 3 and checks the in-process and reopened views.
class CommitFaults
    : public ::testing::TestWithParam<std::tuple<SimFileSystem::Op, SimFileSystem::FaultKind>> {};

// For each fault kind, the fault is moved to the n-th matching operation counted from begin_write;
// n grows until the fault no longer fires.
TEST_P(CommitFaults, EveryWriteAndSyncOfACommit) {
  const auto [op, kind] = GetParam();
  // A short write has no meaning for a sync, so that combination is skipped.
  if (op == SimFileSystem::Op::Sync && kind == SimFileSystem::FaultKind::ShortWrite) GTEST_SKIP();
  const bool power_cut = kind == SimFileSystem::FaultKind::PowerCut;
  // Each n starts from a new simulated file system, so no damage carries over from one n to the
  // next.
  for (std::uint64_t n = 1;; ++n) {
    SimFileSystem fs;
    std::vector<Bytes> committed;
    {
      auto p = expect_ok(Pager::open("/d/s.db", fs));
      expect_ok(p->begin_write());
      write_generation(*p, 1, 6);
      expect_ok(p->commit());
      committed = snapshot(*p);
    }
    // Reopened with a budget of 2, so the commit and the rollback have to read most pages from the
    // file.
    auto p = expect_ok(Pager::open("/d/s.db", fs));
    p->set_cache_budget(2);
    // Counted from begin_write, which creates the journal.
    fs.arm(op, n, kind);
    // The fault can fire as early as begin_write, which creates the journal.
    bool failed = !p->begin_write().ok();
    if (!failed) {
      write_generation(*p, 2, 3);
      failed = !p->commit().ok();
    }
    if (!failed) {
      // n is past the last operation of a commit: the fault never fired.
      EXPECT_EQ(snapshot(*p)[1], [] {
        Bytes b = pattern(2, 2);
        page::stamp_checksum(b);
        return b;
      }());
      // The first three operations of a commit always see the fault, so the loop runs at least
      // that long.
      EXPECT_GT(n, 3u);
      break;
    }
    // After a power cut the file system refuses every operation, so the rollback result is checked
    // only for the other kinds.
    auto rolled_back = p->rollback();
    if (!power_cut) expect_ok(std::move(rolled_back));
    if (!power_cut) {
      EXPECT_EQ(snapshot(*p), committed) << "in process, n=" << n;
      // The store stays usable.
      expect_ok(p->begin_write());
      write_generation(*p, 3, 1);
      expect_ok(p->rollback());
      EXPECT_EQ(snapshot(*p), committed) << "after a second rollback, n=" << n;
    }
    // Releases the lock so the store can be reopened.
    p.reset();
    // The restart keeps about half of the writes that were issued, chosen by the seed n.
    if (power_cut) fs.restart(0.5, n);
    auto reopened = expect_ok(Pager::open("/d/s.db", fs));
    EXPECT_EQ(snapshot(*reopened), committed) << "reopened, n=" << n;
    // Whichever way the commit failed, the reopen cleans up the journal.
    EXPECT_FALSE(fs.exists("/d/s.db.journal")) << n;
    expect_ok(reopened->begin_write());
    write_generation(*reopened, 4, 1);
    expect_ok(reopened->commit());
  }
}

// Runs every pairing of the 2 operations and the 4 fault kinds, 8 in all, of which the test skips
// one.
INSTANTIATE_TEST_SUITE_P(AllFaults, CommitFaults,
                         ::testing::Combine(::testing::Values(SimFileSystem::Op::Write,
                                                              SimFileSystem::Op::Sync),
                                            ::testing::Values(SimFileSystem::FaultKind::Eio,
                                                              SimFileSystem::FaultKind::Enospc,
                                                              SimFileSystem::FaultKind::ShortWrite,
                                                              SimFileSystem::FaultKind::PowerCut)));

// When a failed commit also fails to write the before-images back, the journal is kept and the
// pager keeps serving the committed view until a later transaction finishes the restore.
TEST(CommitFaultsSticky, FailedRestoreKeepsTheJournalAndTheCommittedView) {
  SimFileSystem fs;
  auto p = expect_ok(Pager::open("/s.db", fs));
  expect_ok(p->begin_write());
  write_generation(*p, 1, 4);
  expect_ok(p->commit());
  const auto committed = snapshot(*p);
  // With no cache, every page shown after the rollback must come from the kept before-images.
  p->set_cache_budget(0);
  expect_ok(p->begin_write());
  write_generation(*p, 2, 2);
  // Journal write, then the first main-file write succeeds, every later write fails:
  // the commit fails midway and so does writing the before-images back.
  fs.arm(SimFileSystem::Op::Write, 4, SimFileSystem::FaultKind::Eio, /*sticky=*/true);
  EXPECT_FALSE(p->commit().ok());
  // The rollback reports success even though the before-images could not be written back.
  expect_ok(p->rollback());
  EXPECT_TRUE(fs.exists("/s.db.journal"));
  EXPECT_EQ(snapshot(*p), committed);  // served from the kept before-images
  // Clears the sticky fault so writes succeed again.
  fs.disarm();
  // The next transaction first finishes the restore.
  expect_ok(p->begin_write());
  expect_ok(p->rollback());
  EXPECT_FALSE(fs.exists("/s.db.journal"));
  p.reset();
  auto reopened = expect_ok(Pager::open("/s.db", fs));
  EXPECT_EQ(snapshot(*reopened), committed);
}

// open never overwrites an existing file that fails its checks; it only reports an error.
TEST(Pager, ForeignOrDamagedSmallFilesAreNeverReinitialised) {
  SimFileSystem fs;
  const Bytes notes = {'h', 'e', 'l', 'l', 'o'};
  fs.set_contents("/notes.txt", notes);
  // A 5-byte file is not a store, and open must refuse it and leave it as it is.
  EXPECT_FALSE(Pager::open("/notes.txt", fs).ok());
  EXPECT_EQ(*fs.contents("/notes.txt"), notes);
  // A committed three-page store with a flipped byte in page 3.
  { auto p = expect_ok(Pager::open("/s.db", fs)); }
  Bytes store = *fs.contents("/s.db");
  // Offset 2 * 8192 + 10 = 16394 lies inside page 3.
  store[2 * 8192 + 10] = 0x44;
  fs.set_contents("/s.db", store);
  // Only page 1 is checked at open, so the damaged page 3 shows up only when it is read, and the
  // file stays as it was.
  auto p = expect_ok(Pager::open("/s.db", fs));
  EXPECT_EQ(expect_err(p->read_page(3)).kind, StoreError::Kind::CrcMismatch);
  EXPECT_EQ(*fs.contents("/s.db"), store);
}

// A header db_size past the file's end is damage: the pages that are there stay readable,
// but no page is allocated past the end (up to 32 TiB out) and the file keeps its length;
// a file longer than db_size is fine. Both durability modes: the check follows recovery.
TEST(Pager, AHeaderClaimingPagesTheFileLacksAllocatesNothing) {
  // Makes a four-page main file, checkpointed so that in WAL mode the pages are in the main file
  // too.
  for (const bool wal : {false, true}) {
    SimFileSystem fs;
    {
      auto p = expect_ok(Pager::open("/s.db", fs));
      if (wal) expect_ok(p->enable_wal_mode());
      expect_ok(p->begin_write());
      const std::uint32_t n = expect_ok(p->extend_file());
      expect_ok(p->write_page(n, pattern(1, n)));
      expect_ok(p->commit());
      expect_ok(p->checkpoint());
    }
    const Bytes four_pages = *fs.contents("/s.db");
    ASSERT_EQ(four_pages.size(), 4u * page::kPageSize);
    auto four_pages_page = [&](std::uint32_t n) {
      return Bytes(four_pages.begin() + (n - 1) * page::kPageSize,
                   four_pages.begin() + n * page::kPageSize);
    };
    // Sets the header's db_size and stamps a new checksum, so the header still passes its check at
    // open.
    auto with_db_size = [&](std::uint32_t db) {
      Bytes b = four_pages;
      format::store_u32(b.data() + page::kDbSizeOffset, db);
      format::stamp_checksum(std::span<std::uint8_t>(b.data(), page::kPageSize));
      return b;
    };
    // 5 is one page too many; 0xFFFFFFFE pages of 8192 bytes is the 32 TiB case.
    for (const std::uint32_t db : {5u, 2'000'000u, 0xFFFFFFFEu}) {
      fs.set_contents("/s.db", with_db_size(db));
      auto p = expect_ok(Pager::open("/s.db", fs));
      // Page 4 is within both the file and db_size, so it reads back unchanged.
      EXPECT_EQ(*expect_ok(p->read_page(4)), four_pages_page(4));
      expect_ok(p->begin_write());
      // The error names the header's db_size and the file's real page count, here 4.
      const StoreError e = expect_err(p->extend_file());
      EXPECT_EQ(e.kind, StoreError::Kind::Integrity);
      EXPECT_EQ(e.display(), fmt::format("integrity violation: extend_file: header db_size {} "
                                         "exceeds the 4 pages of the store file",
                                         db));
      // Pages that are there can still be rewritten.
      expect_ok(p->write_page(4, pattern(2, 4)));
      expect_ok(p->commit());
      expect_ok(p->checkpoint());
      EXPECT_EQ(fs.contents("/s.db")->size(), 4u * page::kPageSize);
    }
    // db_size 3 with a fourth page on disk (left by a growth that never committed) allocates.
    fs.set_contents("/s.db", with_db_size(3));
    // With db_size 3, the fourth page already on disk is used for the next allocation.
    auto p = expect_ok(Pager::open("/s.db", fs));
    expect_ok(p->begin_write());
    EXPECT_EQ(expect_ok(p->extend_file()), 4u);
    expect_ok(p->rollback());
  }
}

// A power cut at any of the first five writes or syncs of creation, keeping none, half or all of
// the writes, leaves a file that the next open makes into a fresh three-page store.
TEST(Pager, InterruptedCreationStartsAfresh) {
  for (const auto op : {SimFileSystem::Op::Write, SimFileSystem::Op::Sync}) {
    for (std::uint64_t n = 1; n <= 5; ++n) {
      for (const double keep : {0.0, 0.5, 1.0}) {
        SimFileSystem fs;
        fs.arm(op, n, SimFileSystem::FaultKind::PowerCut);
        // open succeeded, so the n-th operation came after creation was done and the fault never
        // fired.
        if (Pager::open("/c.db", fs).ok()) continue;  // past the creation's last operation
        // Seeded with n so each run keeps the same writes.
        fs.restart(keep, n);
        auto p = expect_ok(Pager::open("/c.db", fs));
        EXPECT_EQ(expect_ok(p->read_header_u32(page::kDbSizeOffset)), 3u);
        EXPECT_TRUE(p->read_page(2).ok());
        EXPECT_TRUE(p->read_page(3).ok());
      }
    }
  }
}

}  // namespace
}  // namespace kelvobrain::pager

namespace kelvobrain::pager {
namespace {

// A commit retried after a failed attempt (instead of a rollback) is as durable as a first
// attempt: the retry completes the transaction, and a power cut during the retry leaves
// the last committed state, whatever the failed attempt had done.
TEST(CommitRetry, AfterEveryFailurePoint) {
  // For each place where an Eio can fail the commit of generation 2, the commit is retried instead
  // of rolled back, with a power cut at each point of the retry in turn.
  for (const auto op : {SimFileSystem::Op::Write, SimFileSystem::Op::Sync}) {
    // n grows until the commit gets through without the fault firing.
    for (std::uint64_t n = 1;; ++n) {
      SimFileSystem fs;
      std::vector<Bytes> committed, attempted;
      {
        auto p = expect_ok(Pager::open("/r/s.db", fs));
        expect_ok(p->begin_write());
        write_generation(*p, 1, 4);
        expect_ok(p->commit());
        committed = snapshot(*p);
      }
      auto p = expect_ok(Pager::open("/r/s.db", fs));
      expect_ok(p->begin_write());
      write_generation(*p, 2, 2);
      fs.arm(op, n, SimFileSystem::FaultKind::Eio);
      if (p->commit().ok()) break;  // past the last operation
      // The view of the failed transaction, which a retry that succeeds must make durable.
      attempted = snapshot(*p);
      // Retry with power cut at every point, then once more to completion.
      for (std::uint64_t cut = 1;; ++cut) {
        // Odd cuts hit writes and even cuts hit syncs: cut 1 is write 1, cut 2 is sync 1, cut 3 is
        // write 2, and so on.
        SimFileSystem::Op cut_op = cut % 2 ? SimFileSystem::Op::Write : SimFileSystem::Op::Sync;
        fs.arm(cut_op, (cut + 1) / 2, SimFileSystem::FaultKind::PowerCut);
        const bool done = p->commit().ok();
        p.reset();
        // Restarts only when the cut actually fired; the seed changes with both cut and n.
        if (fs.power_is_cut()) fs.restart(0.5, cut * 131 + n);
        auto reopened = expect_ok(Pager::open("/r/s.db", fs));
        // A reopen shows either all of generation 2 or all of generation 1, never a mix.
        EXPECT_EQ(snapshot(*reopened), done ? attempted : committed) << "n=" << n << " cut=" << cut;
        if (done) break;
        // Set the failed state up again: a fresh pager, a failed commit.
        p = std::move(reopened);
        expect_ok(p->begin_write());
        write_generation(*p, 2, 2);
        fs.arm(op, n, SimFileSystem::FaultKind::Eio);
        ASSERT_FALSE(p->commit().ok());
      }
    }
  }
}

}  // namespace
}  // namespace kelvobrain::pager
