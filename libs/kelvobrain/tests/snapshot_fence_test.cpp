// A reader in write-ahead mode sees a committed state or a fence error, never a mix, wherever
// the writer stands in a checkpoint or in the replay of a leftover log at its open. The
// writer runs in a thread of its own and is paused before each of its file mutations in
// turn; the reader runs meanwhile, and at each of its own file operations in turn lets the
// writer take one more step (which is how a truncation can cut the reader's scan short).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "io_sim.h"
#include "kelvobrain/pager.h"
#include "kelvobrain/wal.h"
#include "test_util.h"

namespace kelvobrain::pager {
namespace {

namespace page = btree::page;
using codec::Bytes;
using io::SimFileSystem;
using testing::expect_ok;
using testing::pattern;
using View = std::vector<Bytes>;

constexpr const char* kPath = "/s.db";

// Lets a writer thread advance one file mutation at a time while the test's thread runs.
class Lockstep {
 public:
  explicit Lockstep(SimFileSystem& fs) : fs_(fs) {
    fs_.set_hook([this](SimFileSystem::Event e, const std::string&) { on_event(e); });
  }
  ~Lockstep() {
    finish_writer();
    fs_.set_hook(nullptr);
  }

  // Starts work in the writer thread and waits until it is paused before its first
  // mutation (or done).
  void start_writer(std::function<void()> work) {
    writer_ = std::thread([this, work = std::move(work)] {
      writer_id_.store(std::this_thread::get_id());
      {
        std::lock_guard lock(mu_);
        started_ = true;
      }
      work();
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
    lock.unlock();
    advance_writer(0);
  }

  // Lets the writer perform n more mutations, then waits until it is paused or done.
  void advance_writer(std::size_t n) {
    std::unique_lock lock(mu_);
    allowed_ += n;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ || arrived_ > allowed_; });
  }

  void finish_writer() {
    if (!writer_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      allowed_ = SIZE_MAX;
      cv_.notify_all();
    }
    writer_.join();
  }

  // The test thread's file operation number `nth` (1-based) lets the writer take one step.
  void step_writer_at_reader_op(std::size_t nth) {
    reader_ops_ = 0;
    step_at_ = nth;
  }
  // Whether the test thread got as far as the operation set above.
  bool reader_reached_step() const { return reader_ops_ >= step_at_; }

  bool writer_done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  static bool mutates(SimFileSystem::Event e) {
    using E = SimFileSystem::Event;
    return e == E::Write || e == E::Truncate || e == E::Sync || e == E::Remove || e == E::Rename;
  }

  void on_event(SimFileSystem::Event e) {
    if (std::this_thread::get_id() == writer_id_.load()) {
      if (!mutates(e)) return;
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return arrived_ <= allowed_; });
      return;
    }
    if (++reader_ops_ == step_at_) advance_writer(1);
  }

  SimFileSystem& fs_;
  std::thread writer_;
  std::atomic<std::thread::id> writer_id_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool done_ = false;
  std::size_t arrived_ = 0;  // mutations the writer reached (the last one may be waiting)
  std::size_t allowed_ = 0;  // mutations the writer may perform
  std::size_t reader_ops_ = 0;
  std::size_t step_at_ = 0;
};

// Every page 1..db_size of the reader's snapshot, or its first error.
Result<View> try_view(Pager& p) {
  const std::uint32_t db = ZV_TRY(p.read_header_u32(page::kDbSizeOffset));
  View pages;
  for (std::uint32_t n = 1; n <= db; ++n) pages.push_back(*ZV_TRY(p.read_page(n)));
  return pages;
}

// The writer's history: the committed views, in order.
struct History {
  SimFileSystem fs;
  std::unique_ptr<Pager> writer;
  std::vector<View> states;

  // Rewrites the given pages (tag in the header's freelist count) and commits.
  void commit(std::uint8_t tag, const std::vector<std::uint32_t>& pages, int grow = 0) {
    expect_ok(writer->begin_write());
    for (const std::uint32_t n : pages) expect_ok(writer->write_page(n, pattern(tag, n)));
    for (int i = 0; i < grow; ++i) {
      const std::uint32_t n = expect_ok(writer->extend_file());
      expect_ok(writer->write_page(n, pattern(tag, n)));
    }
    expect_ok(writer->update_header_u32(page::kFreelistCountOffset, tag));
    expect_ok(writer->commit());
    states.push_back(testing::snapshot(*writer));
  }

  bool is_state(const View& v) const {
    return std::find(states.begin(), states.end(), v) != states.end();
  }
};

// A store with a checkpointed base and three commits in the log; the reader's snapshot
// holds the first of them only.
void prepare(History& h, std::unique_ptr<Pager>& reader) {
  h.writer = expect_ok(Pager::open(kPath, h.fs));
  expect_ok(h.writer->enable_wal_mode());
  h.commit(1, {}, 5);  // pages 4..8
  expect_ok(h.writer->checkpoint());
  h.commit(2, {4});
  reader = expect_ok(Pager::open_read_only(kPath, h.fs));
  h.commit(3, {4, 5, 6, 7, 8});
  h.commit(4, {5}, 1);
}

enum class ReaderAct { ViewOnly, RefreshThenView };

struct Outcome {
  bool mixed = false;
  bool fenced = false;
};

// The reader's action while the writer is paused: a view of its snapshot, after a refresh
// or not. Anything but a committed state or a fence error is a failure.
Outcome act(History& h, Pager& reader, ReaderAct what) {
  Outcome out;
  if (what == ReaderAct::RefreshThenView) {
    auto refreshed = reader.refresh_ro_snapshot();
    if (!refreshed.ok()) {
      EXPECT_EQ(refreshed.error().kind, StoreError::Kind::SnapshotFence)
          << refreshed.error().display();
      out.fenced = true;
      return out;
    }
  }
  auto view = try_view(reader);
  if (!view.ok()) {
    EXPECT_EQ(view.error().kind, StoreError::Kind::SnapshotFence) << view.error().display();
    out.fenced = true;
  } else if (!h.is_state(view.value())) {
    out.mixed = true;
  }
  return out;
}

// Once the writer is through, a refresh (repeated after fence errors) reaches the newest state.
void expect_settles_on_newest(History& h, Pager& reader) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!reader.refresh_ro_snapshot().ok()) continue;
    auto view = try_view(reader);
    if (!view.ok()) continue;
    EXPECT_EQ(view.value(), h.states.back());
    return;
  }
  ADD_FAILURE() << "the reader never settled on the newest state";
}

// Runs `writer_work` paused after each of its mutations in turn, with the reader acting
// and stepping the writer at each of its own operations in turn.
void explore(const std::function<void(History&)>& before_writer,
             const std::function<void(History&)>& writer_work) {
  std::size_t schedules = 0, fenced = 0;
  for (const ReaderAct what : {ReaderAct::ViewOnly, ReaderAct::RefreshThenView}) {
    for (std::size_t k = 0;; ++k) {
      bool writer_finished_early = false;
      for (std::size_t r = 1; r <= 64; ++r) {
        History h;
        std::unique_ptr<Pager> reader;
        prepare(h, reader);
        before_writer(h);
        Lockstep lockstep(h.fs);
        lockstep.start_writer([&] { writer_work(h); });
        lockstep.advance_writer(k);
        if (lockstep.writer_done()) {
          writer_finished_early = true;
          break;
        }
        lockstep.step_writer_at_reader_op(r);
        const Outcome out = act(h, *reader, what);
        const bool reached = lockstep.reader_reached_step();
        lockstep.step_writer_at_reader_op(0);
        EXPECT_FALSE(out.mixed) << "mixed snapshot: writer paused after " << k
                                << " mutations, stepped at reader operation " << r
                                << (what == ReaderAct::ViewOnly ? " (view)" : " (refresh, view)");
        lockstep.finish_writer();
        expect_settles_on_newest(h, *reader);
        ++schedules;
        fenced += out.fenced;
        if (!reached) break;  // the reader finished before operation r: later r are the same
      }
      if (writer_finished_early) break;
      ASSERT_LT(k, 64u) << "the writer never finished";
    }
  }
  EXPECT_GT(schedules, 100u);
  EXPECT_GT(fenced, 0u);
}

TEST(SnapshotFence, CheckpointNeverShowsAReaderAMixedState) {
  explore([](History&) {},
          [](History& h) {
            expect_ok(h.writer->checkpoint());
            // The writer's own view is unchanged by the checkpoint.
            EXPECT_EQ(testing::snapshot(*h.writer), h.states.back());
          });
}

TEST(SnapshotFence, ReplayAtAWritersOpenNeverShowsAReaderAMixedState) {
  explore([](History& h) { h.writer.reset(); },  // the log stays on disk with its commits
          [](History& h) {
            h.writer = expect_ok(Pager::open(kPath, h.fs));
            EXPECT_EQ(testing::snapshot(*h.writer), h.states.back());
          });
}

// A reader that takes its snapshot while the writer is paused in `first` (after k of its
// file mutations) and reads part of it (the header and page 4), then reads the rest while
// the writer, past `between`, is paused in `second` (after m mutations): over every k and
// m, the reader sees a committed state or a fence error, never a mix.
void explore_across_two_steps(const std::function<void(History&)>& setup,
                              const std::function<void(History&)>& first,
                              const std::function<void(History&)>& between,
                              const std::function<void(History&)>& second,
                              std::size_t min_schedules = 50) {
  std::size_t schedules = 0, checked = 0;
  for (std::size_t k = 0;; ++k) {
    bool first_done = false;
    for (std::size_t m = 0;; ++m) {
      History h;
      setup(h);
      std::unique_ptr<Pager> reader;
      {
        Lockstep lockstep(h.fs);
        lockstep.start_writer([&] { first(h); });
        lockstep.advance_writer(k);
        first_done = lockstep.writer_done();
        auto opened = Pager::open_read_only(kPath, h.fs);
        if (opened.ok()) {
          reader = std::move(opened).value();
          for (const std::uint32_t n : {1u, 4u}) (void)reader->read_page(n);
        }
      }
      between(h);
      bool second_done = false;
      {
        Lockstep lockstep(h.fs);
        lockstep.start_writer([&] { second(h); });
        lockstep.advance_writer(m);
        second_done = lockstep.writer_done();
        if (reader) {
          auto view = try_view(*reader);
          if (view.ok()) {
            EXPECT_TRUE(h.is_state(view.value())) << "mixed snapshot: first step paused after " << k
                                                  << " mutations, second after " << m;
            ++checked;
          } else {
            EXPECT_EQ(view.error().kind, StoreError::Kind::SnapshotFence) << view.error().display();
          }
        }
      }
      ++schedules;
      if (reader) expect_settles_on_newest(h, *reader);
      if (second_done) break;
      ASSERT_LT(m, 64u) << "the second step never finished";
    }
    if (first_done) break;
    ASSERT_LT(k, 64u) << "the first step never finished";
  }
  EXPECT_GT(schedules, min_schedules);
  EXPECT_GT(checked, 0u);
}

// A store with a checkpointed base and one commit in the log.
void setup_base(History& h) {
  h.writer = expect_ok(Pager::open(kPath, h.fs));
  expect_ok(h.writer->enable_wal_mode());
  h.commit(1, {}, 5);  // pages 4..8
  expect_ok(h.writer->checkpoint());
  h.commit(2, {4});
}

// Two checkpoints of one writer: a snapshot taken near the end of the first (its log header
// already names the new lifetime, the main file is not yet back to its length) must not
// hold again while the second copies newer pages.
TEST(SnapshotFence, ASnapshotFromACheckpointsEndNeverHoldsDuringTheNext) {
  explore_across_two_steps(
      setup_base, [](History& h) { expect_ok(h.writer->checkpoint()); },
      [](History& h) {
        h.commit(3, {4, 5, 6, 7, 8});
      },
      [](History& h) { expect_ok(h.writer->checkpoint()); });
}

// A checkpoint that fails after extending the main file, more commits, then a checkpoint
// that succeeds: a snapshot taken while the failed one left the file extended must not hold
// again while the retry copies pages newer than the snapshot.
TEST(SnapshotFence, ASnapshotAfterAFailedCheckpointNeverHoldsDuringTheRetry) {
  explore_across_two_steps(
      setup_base,
      [](History& h) {
        h.fs.arm(SimFileSystem::Op::Write, 1, SimFileSystem::FaultKind::Eio);  // the first copy
        EXPECT_FALSE(h.writer->checkpoint().ok());
        h.fs.disarm();
      },
      [](History& h) {
        h.commit(3, {5, 6, 7, 8});
      },
      [](History& h) { expect_ok(h.writer->checkpoint()); }, 30);
}

// Two writers' opens, each replaying the log the one before left (the writer dies between
// them with one more commit in the log): a snapshot taken during the first open must not
// hold again during the second (as it would if the log were ever absent at both moments:
// same main length, no log either time).
TEST(SnapshotFence, ASnapshotFromOneLogLifetimeNeverHoldsInTheNext) {
  auto reopen = [](History& h) { h.writer = expect_ok(Pager::open(kPath, h.fs)); };
  explore_across_two_steps(
      [](History& h) {
        setup_base(h);
        h.writer.reset();  // dies: the log keeps commit 2
      },
      reopen,
      [](History& h) {
        h.commit(3, {5, 6, 7, 8});
        h.writer.reset();  // dies: the log keeps commit 3
      },
      reopen);
}

// Readings of the fence that never settle (here: the main file grows at every look) fail
// with the fence error instead of pairing frames with a main file of another moment; the
// reader keeps its old snapshot and settles once the writer is still.
TEST(SnapshotFence, ReadingsThatNeverSettleFailWithTheFenceError) {
  History h;
  std::unique_ptr<Pager> reader;
  prepare(h, reader);
  const Bytes main = *h.fs.contents(kPath);
  h.fs.set_hook([&](SimFileSystem::Event e, const std::string& path) {
    if (e != SimFileSystem::Event::Size || path != kPath) return;
    Bytes grown = *h.fs.contents(kPath);
    grown.push_back(0);
    h.fs.set_contents(kPath, std::move(grown));
  });
  const std::string moved =
      "read-only snapshot invalidated: main file size changed under a concurrent checkpoint";
  EXPECT_EQ(testing::expect_err(reader->refresh_ro_snapshot()).display(), moved);
  EXPECT_EQ(testing::expect_err(Pager::open_read_only(kPath, h.fs)).display(), moved);
  h.fs.set_hook(nullptr);
  h.fs.set_contents(kPath, main);
  EXPECT_EQ(expect_ok(try_view(*reader)), h.states[1]);  // its snapshot, untouched
  expect_settles_on_newest(h, *reader);
}

}  // namespace
}  // namespace kelvobrain::pager
