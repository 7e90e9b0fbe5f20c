/*
 * Tests the pager's write-ahead log on a simulated file system. The tests cover the checksum and
 * header format, one frame appended per dirty page at commit, rollback, explicit checkpoints and
 * the automatic one, and recovery from torn or damaged logs. They also cover the fences that
 * protect read-only snapshots, and injected faults at each write and sync of commits, checkpoints
 * and recovery. Stores are filled through write_generation and compared page by page through
 * snapshot.
 */
#include "kelvobrain/wal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "io_sim.h"
#include "kelvobrain/pager.h"
#include "test_util.h"

namespace kelvobrain::wal {
namespace {

namespace page = btree::page;
using io::SimFileSystem;
using pager::Pager;
using testing::expect_err;
using testing::expect_ok;
using testing::pattern;
using testing::snapshot;
using testing::write_generation;

// Returns a copy with its checksum stamped, the form a page image takes once committed.
Bytes stamped(Bytes b) {
  page::stamp_checksum(b);
  return b;
}

void commit_generation(Pager& p, std::uint8_t tag, int grow) {
  expect_ok(p.begin_write());
  write_generation(p, tag, grow);
  expect_ok(p.commit());
}

std::uint64_t file_size(SimFileSystem& fs, const std::string& path) {
  // A file that does not exist counts as size 0.
  return fs.contents(path).value_or(Bytes{}).size();
}

TEST(WalFormat, ChecksumMatchesTheDefinition) {
  Bytes data(16);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  // The 16 bytes are read as four big-endian 32-bit words, so bytes 01 02 03 04 form 0x01020304.
  // Each pair of words updates the sums as s1 += w0 + s2, then s2 += w1 + s1, starting from the
  // seed {7, 9}.
  const Checksum sum = wal_checksum({7, 9}, data);
  std::uint32_t s1 = 7, s2 = 9;
  s1 += 0x01020304u + s2;
  s2 += 0x05060708u + s1;
  s1 += 0x090A0B0Cu + s2;
  s2 += 0x0D0E0F10u + s1;
  EXPECT_EQ(sum, (Checksum{s1, s2}));
  // Two fresh salts must differ.
  EXPECT_NE(fresh_salt(), fresh_salt());
  EXPECT_EQ(wal_path_for("/a/b.db"), "/a/b.db-wal");
}

TEST(Wal, EnableWritesTheHeaderAndStartsAnEmptyLog) {
  SimFileSystem fs;
  auto p = expect_ok(Pager::open("/s.db", fs));
  EXPECT_FALSE(p->is_wal_mode());
  expect_ok(p->enable_wal_mode());
  expect_ok(p->enable_wal_mode());  // already on
  EXPECT_TRUE(p->is_wal_mode());
  const Bytes main = *fs.contents("/s.db");
  // Both mode bytes of page 1 become 2, and page 1 still passes its checksum.
  EXPECT_EQ(main[page::kWriteModeOffset], 2);
  EXPECT_EQ(main[page::kReadModeOffset], 2);
  expect_ok(page::verify_checksum(std::span(main).first(page::kPageSize), 1));
  const Bytes log = *fs.contents("/s.db-wal");
  // The new log is only a header, with generation 0 before any checkpoint.
  ASSERT_EQ(log.size(), kHeaderSize);
  EXPECT_EQ(page::load_u32(log.data()), kMagic);
  EXPECT_EQ(page::load_u32(log.data() + 4), kVersion);
  EXPECT_EQ(page::load_u32(log.data() + 8), kPageSize);
  EXPECT_EQ(page::load_u32(log.data() + kGenerationOffset), 0u);
  EXPECT_EQ(expect_ok(p->read_page(1))->at(page::kWriteModeOffset), 2);
  // Refused inside a transaction on a journal-mode store.
  auto q = expect_ok(Pager::open("/t.db", fs));
  expect_ok(q->begin_write());
  EXPECT_EQ(expect_err(q->enable_wal_mode()).detail, "enable_wal_mode: a transaction is open");
}

TEST(Wal, CommitAppendsOneFramePerDirtyPage) {
  SimFileSystem fs;
  auto p = expect_ok(Pager::open("/s.db", fs));
  expect_ok(p->enable_wal_mode());
  const Bytes main_before = *fs.contents("/s.db");
  expect_ok(p->begin_write());
  write_generation(*p, 1, 2);  // pages 1..5 dirty
  fs.disarm();
  expect_ok(p->commit());
  // A single data sync of the log makes the commit durable; the main file is left untouched.
  EXPECT_EQ(fs.sync_count(), 1u);       // one log sync, nothing else
  EXPECT_EQ(fs.data_sync_count(), 1u);  // a data sync: the appended length is data
  EXPECT_EQ(*fs.contents("/s.db"), main_before);
  const Bytes log = *fs.contents("/s.db-wal");
  ASSERT_EQ(log.size(), kHeaderSize + 5 * kFrameSize);
  for (std::size_t i = 0; i < 5; ++i) {
    const std::uint8_t* f = log.data() + kHeaderSize + i * kFrameSize;
    // Only the last frame of the commit carries a nonzero commit field, here 5; the other four
    // carry 0.
    EXPECT_EQ(page::load_u32(f + kFrameCommitOffset), i == 4 ? 5u : 0u) << i;
    // Every frame repeats the header's salt, which ties the frame to this log.
    EXPECT_EQ(page::load_u32(f + kFrameSalt1Offset), page::load_u32(log.data() + kSalt1Offset));
  }
  // Committed frames are keyed by page number, so at(4) is the latest committed image of page 4.
  const FrameImages frames = read_committed_wal_frames(fs, "/s.db-wal", 8192);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames.at(4), stamped(pattern(1, 4)));
  // A second commit of one page.
  expect_ok(p->begin_write());
  expect_ok(p->write_page(2, pattern(2, 2)));
  expect_ok(p->commit());
  // The one-page commit adds a single frame.
  EXPECT_EQ(file_size(fs, "/s.db-wal"), kHeaderSize + 6 * kFrameSize);
  EXPECT_EQ(p->wal_frame_count(), 6u);
  // An empty transaction writes nothing.
  expect_ok(p->begin_write());
  expect_ok(p->commit());
  EXPECT_EQ(p->wal_frame_count(), 6u);
  const auto view = snapshot(*p);
  // The pager closes without a checkpoint, so reopening must rebuild the same view from the log.
  p.reset();
  auto reopened = expect_ok(Pager::open("/s.db", fs));
  EXPECT_EQ(snapshot(*reopened), view);
  EXPECT_EQ(file_size(fs, "/s.db-wal"), kHeaderSize);  // replayed, then a fresh log
  EXPECT_TRUE(reopened->is_wal_mode());
}

TEST(Wal, RollbackDropsTheTransactionAndTheLogKeepsServing) {
  SimFileSystem fs;
  auto p = expect_ok(Pager::open("/s.db", fs));
  expect_ok(p->enable_wal_mode());
  commit_generation(*p, 1, 3);
  const auto committed = snapshot(*p);
  // A zero cache budget keeps pages out of the cache, so the rollback has to reload committed
  // pages from the log.
  p->set_cache_budget(0);
  expect_ok(p->begin_write());
  write_generation(*p, 2, 2);
  expect_ok(p->rollback());
  EXPECT_EQ(snapshot(*p), committed);  // pages reloaded from the log
  commit_generation(*p, 3, 0);
  EXPECT_EQ(expect_ok(p->read_header_u32(page::kFreelistCountOffset)), 3u);
}

TEST(Wal, AutomaticAndExplicitCheckpoints) {
  SimFileSystem fs;
  auto p = expect_ok(Pager::open("/s.db", fs));
  expect_ok(p->enable_wal_mode());
  commit_generation(*p, 1, 8);  // 11 pages
  expect_ok(p->checkpoint());
  EXPECT_EQ(file_size(fs, "/s.db-wal"), kHeaderSize);
  EXPECT_EQ(read_checkpoint_generation(fs, "/s.db-wal")->generation, 1u);
  // The checkpoint has copied all 11 pages into the main file, at 8192 bytes each.
  EXPECT_EQ(file_size(fs, "/s.db"), 11 * 8192u);
  expect_ok(p->checkpoint());  // nothing to do
  // A checkpoint with nothing to copy leaves the generation at 1.
  EXPECT_EQ(read_checkpoint_generation(fs, "/s.db-wal")->generation, 1u);
  // 11 frames per commit: the 91st commit reaches 1001 frames and checkpoints.
  for (int i = 0; i < 90; ++i) commit_generation(*p, static_cast<std::uint8_t>(i), 0);
  // 90 commits of 11 frames give 990 frames, still below the automatic threshold.
  EXPECT_EQ(p->wal_frame_count(), 990u);
  commit_generation(*p, 200, 0);
  // The 91st commit brings the log to 1001 frames and triggers a checkpoint that empties it and
  // raises the generation to 2.
  EXPECT_EQ(p->wal_frame_count(), 0u);
  EXPECT_EQ(file_size(fs, "/s.db-wal"), kHeaderSize);
  const auto gen = read_checkpoint_generation(fs, "/s.db-wal");
  EXPECT_EQ(gen->generation, 2u);
  const auto view = snapshot(*p);
  Pager* raw = p.get();
  (void)raw;
  p.reset();
  auto reopened = expect_ok(Pager::open("/s.db", fs));
  EXPECT_EQ(snapshot(*reopened), view);
}

// A log from a writer that stopped without a checkpoint.
struct LeftLog {
  SimFileSystem fs;
  std::vector<Bytes> after_first;
  std::vector<Bytes> after_second;
  Bytes log;
  // The first commit writes 5 frames and the second writes 6. unlock releases the store so another
  // Pager on the same file system can open it, and log keeps the bytes the writer left.
  LeftLog() {
    auto p = expect_ok(Pager::open("/s.db", fs));
    expect_ok(p->enable_wal_mode());
    commit_generation(*p, 1, 2);
    after_first = snapshot(*p);
    commit_generation(*p, 2, 1);
    after_second = snapshot(*p);
    expect_ok(p->unlock());
    log = *fs.contents("/s.db-wal");
  }
};

TEST(WalRecovery, TornLastTransactionReplaysToThePreviousCommit) {
  LeftLog left;
  ASSERT_EQ(left.log.size(), kHeaderSize + (5 + 6) * kFrameSize);
  // Cut inside the last frame, and drop the last frame entirely: both lose the commit frame.
  for (const std::size_t cut : {left.log.size() - 100, left.log.size() - kFrameSize}) {
    SimFileSystem& fs = left.fs;
    Bytes torn(left.log.begin(), left.log.begin() + static_cast<std::ptrdiff_t>(cut));
    fs.set_contents("/s.db-wal", torn);
    auto p = expect_ok(Pager::open("/s.db", fs));
    EXPECT_EQ(snapshot(*p), left.after_first);
    // After replay the log is reset to a bare header.
    EXPECT_EQ(file_size(fs, "/s.db-wal"), kHeaderSize);
    expect_ok(p->unlock());
  }
}

TEST(WalRecovery, DamagedFramesAndHeaders) {
  struct Case {
    const char* name;
    std::size_t offset;  // byte flipped in the log
    bool second_survives;
  };
  const Case cases[] = {
      {"last frame image", kHeaderSize + 10 * kFrameSize + 100, false},
      {"salt of the second commit's first frame", kHeaderSize + 5 * kFrameSize + kFrameSalt2Offset,
       false},
      {"first commit's frame", kHeaderSize + 2 * kFrameSize + 500, false},
      {"header checksum", kHeaderChecksumOffset, false},
      {"magic", 0, false},
  };
  for (const Case& c : cases) {
    LeftLog left;
    Bytes bad = left.log;
    // Flips one bit of the chosen byte.
    bad[c.offset] ^= 0x40;
    left.fs.set_contents("/s.db-wal", bad);
    auto p = expect_ok(Pager::open("/s.db", left.fs));
    const auto view = snapshot(*p);
    // Damage in the header or in the first commit leaves no valid commit, so only the 3 pages of
    // the freshly switched store remain. Damage in the second commit alone, including a wrong salt
    // in its first frame, ends replay after the first commit.
    if (c.offset == 0 || c.offset == kHeaderChecksumOffset ||
        c.offset == kHeaderSize + 2 * kFrameSize + 500) {
      // Nothing valid before the damage: the main file's last checkpoint (the empty store
      // switched to write-ahead mode).
      EXPECT_EQ(view.size(), 3u) << c.name;
    } else {
      EXPECT_EQ(view, left.after_first) << c.name;
    }
    EXPECT_EQ(file_size(left.fs, "/s.db-wal"), kHeaderSize) << c.name;
  }
}

// Commits new images of the given pages.
void commit_pages(Pager& p, std::uint8_t tag, std::initializer_list<std::uint32_t> pages) {
  expect_ok(p.begin_write());
  for (const std::uint32_t n : pages) expect_ok(p.write_page(n, pattern(tag, n)));
  expect_ok(p.commit());
}

// Evicts every cached page, then lifts the budget again, so the next reads go to the files.
void drop_cache(Pager& p) {
  p.set_cache_budget(0);
  p.set_cache_budget(std::nullopt);
}

TEST(WalReadOnly, SnapshotFenceAndRefresh) {
  SimFileSystem fs;
  auto w = expect_ok(Pager::open("/s.db", fs));
  expect_ok(w->enable_wal_mode());
  commit_generation(*w, 1, 3);  // 6 pages
  expect_ok(w->checkpoint());
  commit_pages(*w, 2, {2});  // page 2 in the log, the rest in the main file
  const auto first = snapshot(*w);

  auto r = expect_ok(Pager::open_read_only("/s.db", fs));
  EXPECT_TRUE(r->is_read_only());
  EXPECT_EQ(snapshot(*r), first);
  // A read-only pager refuses both opening a transaction and writing pages.
  EXPECT_EQ(expect_err(r->begin_write()).display(),
            "integrity violation: begin_write: pager is read-only");
  EXPECT_EQ(expect_err(r->write_page(2, pattern(9, 2))).detail, "write_page: pager is read-only");
  const std::size_t cached = r->cached_page_count();
  // Refreshing when nothing has changed returns false and keeps the cache as it is.
  EXPECT_FALSE(expect_ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(r->cached_page_count(), cached);

  // New commits do not disturb the reader until it refreshes.
  commit_pages(*w, 3, {3});
  drop_cache(*r);
  // Even with an empty cache the reader still sees its old snapshot after the writer's commit.
  EXPECT_EQ(snapshot(*r), first);
  EXPECT_TRUE(expect_ok(r->refresh_ro_snapshot()));
  // The refresh evicts only the page that changed in the log.
  EXPECT_EQ(r->cached_page_count(), cached - 1);  // only page 3 dropped
  EXPECT_EQ(snapshot(*r), snapshot(*w));
  EXPECT_FALSE(expect_ok(r->refresh_ro_snapshot()));

  // A checkpoint growing the main file: "main file size changed".
  commit_generation(*w, 4, 1);
  expect_ok(w->checkpoint());
  drop_cache(*r);
  // A checkpoint that grows the main file fences the reader off: its next read fails with a
  // SnapshotFence error.
  StoreError e = expect_err(r->read_page(4));
  EXPECT_EQ(e.kind, StoreError::Kind::SnapshotFence);
  EXPECT_EQ(e.display(),
            "read-only snapshot invalidated: main file size changed under a concurrent checkpoint");
  EXPECT_TRUE(expect_ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(snapshot(*r), snapshot(*w));

  // A checkpoint of the same size: "checkpoint generation advanced".
  commit_pages(*w, 5, {5});
  expect_ok(w->checkpoint());
  drop_cache(*r);
  // A checkpoint that keeps the file size is still caught, because the checkpoint generation
  // advanced.
  e = expect_err(r->read_page(4));
  EXPECT_EQ(e.display(),
            "read-only snapshot invalidated: checkpoint generation advanced under a concurrent "
            "checkpoint");
  EXPECT_EQ(expect_err(r->validate_ro_snapshot_fence()).kind, StoreError::Kind::SnapshotFence);
  EXPECT_TRUE(expect_ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(snapshot(*r), snapshot(*w));
  // Once refreshed, the fence validates again.
  expect_ok(r->revalidate_ro_snapshot_fence());

  // A checkpoint cut short after its first step already fences readers off: no page of
  // the main file can change under a reader whose fence still holds.
  commit_pages(*w, 6, {4});
  // The checkpoint's first write fails with EIO.
  fs.arm(SimFileSystem::Op::Write, 1, SimFileSystem::FaultKind::Eio);
  EXPECT_FALSE(w->checkpoint().ok());
  fs.disarm();
  drop_cache(*r);
  EXPECT_EQ(expect_err(r->read_page(5)).detail,
            "read-only snapshot invalidated: main file size changed under a concurrent checkpoint");
  expect_ok(w->checkpoint());
  // Completing the checkpoint leaves the main file at 7 pages.
  EXPECT_EQ(file_size(fs, "/s.db"), 7 * 8192u);
  EXPECT_TRUE(expect_ok(r->refresh_ro_snapshot()));
  EXPECT_EQ(snapshot(*r), snapshot(*w));

  // Refreshing is allowed only on a read-only pager; an empty store file and a missing one both
  // fail to open read-only.
  EXPECT_EQ(expect_err(w->refresh_ro_snapshot()).detail,
            "refresh_ro_snapshot: pager is not read-only");
  fs.set_contents("/empty.db", {});
  EXPECT_EQ(expect_err(Pager::open_read_only("/empty.db", fs)).detail,
            "open_read_only: store file is empty");
  EXPECT_FALSE(Pager::open_read_only("/missing.db", fs).ok());
}

// ---- Faults ----

using FaultParam = std::tuple<SimFileSystem::Op, SimFileSystem::FaultKind>;

class WalFaults : public ::testing::TestWithParam<FaultParam> {
 protected:
  // A write-ahead store with a checkpointed generation and one in the log.
  static std::unique_ptr<Pager> prepared(SimFileSystem& fs) {
    // The main file holds generation 1 through a checkpoint, while generation 2 lives only in the
    // log.
    auto p = expect_ok(Pager::open("/d/s.db", fs));
    expect_ok(p->enable_wal_mode());
    commit_generation(*p, 1, 4);
    expect_ok(p->checkpoint());
    commit_generation(*p, 2, 2);
    return p;
  }

  template <class Step>
  void run(Step step, bool is_commit) {
    // For n = 1, 2, ..., the nth operation of the given kind fails. The loop ends once the step
    // succeeds, which means n has passed every operation the step makes; n > 1 confirms at least
    // one fault was actually injected. A short write has no meaning for a sync, so that pair is
    // skipped.
    const auto [op, kind] = GetParam();
    if (op == SimFileSystem::Op::Sync && kind == SimFileSystem::FaultKind::ShortWrite) GTEST_SKIP();
    const bool power_cut = kind == SimFileSystem::FaultKind::PowerCut;
    for (std::uint64_t n = 1;; ++n) {
      for (const double keep :
           power_cut ? std::vector<double>{0.0, 0.5} : std::vector<double>{0.0}) {
        SimFileSystem fs;
        auto p = prepared(fs);
        const auto committed = snapshot(*p);
        // A two-page cache budget forces page reads to go through the files during the step and
        // the checks after it.
        p->set_cache_budget(2);
        fs.arm(op, n, kind);
        std::vector<Bytes> next;
        const bool failed = !step(*p, next);
        if (!failed) {
          EXPECT_GT(n, 1u);
          return;
        }
        // After an in-process error, rollback must restore the committed view. The store must then
        // accept a new commit, and that commit must survive a reopen.
        if (!power_cut) {
          (void)p->rollback();
          EXPECT_EQ(snapshot(*p), committed) << "in process, n=" << n;
          fs.disarm();
          commit_generation(*p, 5, 1);  // the store stays usable
          const auto later = snapshot(*p);
          p.reset();
          auto reopened = expect_ok(Pager::open("/d/s.db", fs));
          EXPECT_EQ(snapshot(*reopened), later) << "after a later commit, n=" << n;
          continue;
        }
        p.reset();
        fs.restart(keep, n);
        auto reopened = expect_ok(Pager::open("/d/s.db", fs));
        const auto view = snapshot(*reopened);
        // After a power cut, a checkpoint and a commit that kept nothing must both reopen to the
        // old view. A commit that partly reached the disk may reopen to either the old view or the
        // new one, but never to a mix.
        if (keep == 0.0 || !is_commit) {
          EXPECT_EQ(view, committed) << "reopened, n=" << n;
        } else {
          EXPECT_TRUE(view == committed || view == next) << "reopened, partial state, n=" << n;
        }
        // The reopened store must still take commits.
        commit_generation(*reopened, 6, 1);
      }
    }
  }
};

TEST_P(WalFaults, EveryWriteAndSyncOfACommit) {
  // A small commit, and one whose frames take three writes.
  for (const int grow : {3, 3 + 2 * static_cast<int>(kCommitBatchFrames)}) {
    SCOPED_TRACE(grow);
    run(
        [grow](Pager& p, std::vector<Bytes>& next) {
          if (!p.begin_write().ok()) return false;
          write_generation(p, 3, grow);
          next = snapshot(p);
          for (Bytes& b : next) page::stamp_checksum(b);  // dirty images are stamped at commit
          return p.commit().ok();
        },
        true);
  }
}

TEST_P(WalFaults, EveryWriteAndSyncOfACheckpoint) {
  // A checkpoint never changes the store's content, so is_commit is false and only the committed
  // view is accepted.
  run([](Pager& p, std::vector<Bytes>&) { return p.checkpoint().ok(); }, false);
}

// 2 operations by 4 fault kinds give 8 cases, of which Sync with ShortWrite is skipped.
INSTANTIATE_TEST_SUITE_P(AllFaults, WalFaults,
                         ::testing::Combine(::testing::Values(SimFileSystem::Op::Write,
                                                              SimFileSystem::Op::Sync),
                                            ::testing::Values(SimFileSystem::FaultKind::Eio,
                                                              SimFileSystem::FaultKind::Enospc,
                                                              SimFileSystem::FaultKind::ShortWrite,
                                                              SimFileSystem::FaultKind::PowerCut)));

// Recovery writes the replayed pages into the main file, and a power cut may hit any of those
// writes. Reopening after each cut must still reach after_second. The loop ends at the first n
// where the open finishes without reaching the armed write.
TEST(WalFaultsRecovery, PowerCutAtEveryPointOfRecovery) {
  for (std::uint64_t n = 1;; ++n) {
    LeftLog left;
    left.fs.arm(SimFileSystem::Op::Write, n, SimFileSystem::FaultKind::PowerCut);
    auto first = Pager::open("/s.db", left.fs);
    if (first.ok()) {
      EXPECT_EQ(snapshot(*first.value()), left.after_second);
      break;
    }
    left.fs.restart(0.5, n);
    auto p = expect_ok(Pager::open("/s.db", left.fs));
    EXPECT_EQ(snapshot(*p), left.after_second) << n;
  }
}

}  // namespace
}  // namespace kelvobrain::wal
