// Crash safety in write-ahead mode with real processes: a child commits numbered
// transactions through Store (checkpointing now and then, besides the automatic
// checkpoint) and is killed with SIGKILL at random moments; the parent reopens the store
// and checks that it holds exactly the transactions reported committed, maybe plus the
// one in flight, and that the integrity check is clean.
// KELVO_CRASH_CYCLES and KELVO_CRASH_SECONDS raise the bounds.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "crash_workload.h"
#include "kelvobrain/store.h"
#include "test_util.h"

namespace kelvobrain {
namespace {

using codec::Bytes;
using testing::expect_ok;

using namespace testing::crash_workload;

// Runs until killed; exit codes 2..7 each mark the step that failed, and the parent prints them
// through WEXITSTATUS. Transaction t inserts key t, sets the counter to t, and, when t is a
// multiple of 3 above 5, deletes key t-5.
[[noreturn]] void child_main(const std::string& path, std::uint32_t root, int report_fd) {
  auto opened = store::Store::open(path);
  if (!opened.ok()) ::_exit(2);
  store::Store& s = *opened.value();
  store::Tree tree = s.tree(root);
  auto counter = tree.get(kCounterKey);
  if (!counter.ok()) ::_exit(3);
  // Numbering resumes from the stored counter, so transactions keep counting up across kills.
  for (std::uint64_t t = counter_of(counter.value()) + 1;; ++t) {
    if (!s.begin_write().ok()) ::_exit(4);
    bool ok = tree.insert(static_cast<std::int64_t>(t), value_for(t)).ok() &&
              tree.insert(kCounterKey, counter_bytes(t)).ok();
    if (t % 3 == 0 && t > 5) ok = ok && tree.delete_key(static_cast<std::int64_t>(t - 5)).ok();
    if (!ok || !s.commit().ok()) ::_exit(5);
    // t is reported only after its commit succeeds. A kill between the commit and this write
    // leaves one durable transaction unreported, which is the "in flight" case the parent accepts.
    if (::write(report_fd, &t, sizeof t) != sizeof t) ::_exit(6);
    // Every fifth transaction also checkpoints explicitly.
    if (t % 5 == 0 && !s.checkpoint().ok()) ::_exit(7);
  }
}

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  // A value that strtoull cannot parse yields 0.
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(WalCrashSafety, KilledWritersLoseNothingCommitted) {
  testing::ScopedEnv fast("KELVO_FSYNC_MODE", "fast");
  testing::TempDir dir;
  const std::string path = dir.file("crash.db");
  std::uint32_t root = 0;
  {
    auto s = expect_ok(store::Store::open(path));
    expect_ok(s->enable_wal_mode());
    root = expect_ok(s->create_tree());
  }
  const std::uint64_t cycles = env_or("KELVO_CRASH_CYCLES", 250);
  const auto budget = std::chrono::seconds(env_or("KELVO_CRASH_SECONDS", 40));
  const auto start = std::chrono::steady_clock::now();
  // A fixed seed makes the sequence of kill delays repeatable.
  std::mt19937 rng(4242);
  std::uint64_t committed = 0, cycle = 0, logs_replayed = 0, in_flight_seen = 0;
  // The loop ends at whichever limit is hit first: the cycle count or the time budget.
  for (; cycle < cycles && std::chrono::steady_clock::now() - start < budget; ++cycle) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      child_main(path, root, fds[1]);
    }
    ::close(fds[1]);
    ::usleep(rng() % 80000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that exited on its own hit one of child_main's error codes.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited by itself with " << WEXITSTATUS(status);
    // Starting from the previous count means a cycle with no reports still expects everything
    // committed so far. The loop then reads until end of file, which comes once both write ends
    // are closed.
    std::uint64_t reported = committed, t = 0;
    while (::read(fds[0], &t, sizeof t) == sizeof t) reported = std::max(reported, t);
    ::close(fds[0]);

    std::error_code ec;
    // Counts the cycles where the log held more than 32 bytes before reopening, so reopening had a
    // log to replay.
    if (std::filesystem::file_size(path + "-wal", ec) > 32 && !ec) ++logs_replayed;
    auto s = expect_ok(store::Store::open(path));
    store::Tree tree = s->tree(root);
    const std::uint64_t c = counter_of(expect_ok(tree.get(kCounterKey)));
    // The store may hold one transaction more than was reported: the commit that finished before
    // its report.
    ASSERT_TRUE(c == reported || c == reported + 1)
        << "cycle " << cycle << ": store holds " << c << ", reported " << reported;
    in_flight_seen += c == reported + 1;
    // expected_after(c) is the full content after c transactions; the scan must match it key by
    // key and value by value.
    const auto want = expected_after(c);
    const auto all = expect_ok(tree.full_scan());
    ASSERT_EQ(all.size(), want.size()) << "cycle " << cycle;
    auto it = want.begin();
    for (const auto& [k, v] : all) {
      ASSERT_EQ(k, it->first);
      ASSERT_EQ(v, it->second) << "key " << k;
      ++it;
    }
    ASSERT_EQ(expect_ok(s->check_integrity(root)), std::vector<std::string>{}) << "cycle " << cycle;
    // Becomes the baseline for the next cycle's expectation.
    committed = c;
  }
  std::printf(
      "write-ahead crash cycles: %llu, transactions committed: %llu, logs replayed: %llu, "
      "in-flight commits found durable: %llu\n",
      static_cast<unsigned long long>(cycle), static_cast<unsigned long long>(committed),
      static_cast<unsigned long long>(logs_replayed),
      static_cast<unsigned long long>(in_flight_seen));
  // At least one transaction must have survived across all cycles.
  EXPECT_GT(committed, 0u);
}

}  // namespace
}  // namespace kelvobrain
