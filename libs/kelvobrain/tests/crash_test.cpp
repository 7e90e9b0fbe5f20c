// Crash safety with real processes: a child commits numbered transactions and is killed
// with SIGKILL at random moments (its commits stretched at random stages by the commit
// hook so that kills land in every window); the parent reopens the store and checks that
// it holds exactly the transactions reported committed, maybe plus the one in flight.
// KELVO_CRASH_CYCLES and KELVO_CRASH_SECONDS raise the bounds (see stress_crash.sh).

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
#include "kelvobrain/btree/cursor.h"
#include "kelvobrain/journal.h"
#include "test_util.h"
#include "tree_check.h"

namespace kelvobrain {
namespace {

using codec::Bytes;
using testing::expect_ok;

using namespace testing::crash_workload;

// Shared by the commit hook and seeded per cycle in the child, so each child's delays differ from
// the last but repeat for the same cycle.
std::mt19937 hook_rng;
// About one commit stage in three sleeps for up to 2 ms, which widens the windows where SIGKILL
// can land mid-commit.
void stretch(pager::CommitStage) {
  if (hook_rng() % 3 == 0) ::usleep(hook_rng() % 2000);
}

// Never returns normally. Exit codes 2 to 6 name the step that failed, and the parent treats any
// such exit as a test failure.
[[noreturn]] void child_main(const std::string& path, std::uint32_t root, int report_fd,
                             unsigned seed) {
  hook_rng.seed(seed);
  pager::set_commit_hook(&stretch);
  auto opened = pager::Pager::open(path);
  if (!opened.ok()) ::_exit(2);
  pager::Pager& p = *opened.value();
  btree::cursor::Cursor cur(p, root);
  // The loop resumes from the stored counter, so transaction numbers keep rising across killed
  // children.
  auto counter = cur.get(kCounterKey);
  if (!counter.ok()) ::_exit(3);
  for (std::uint64_t t = counter_of(counter.value()) + 1;; ++t) {
    if (!p.begin_write().ok()) ::_exit(4);
    const Bytes v = value_for(t);
    const Bytes c = counter_bytes(t);
    bool ok = cur.insert(static_cast<std::int64_t>(t), v).ok() && cur.insert(kCounterKey, c).ok();
    if (t % 3 == 0 && t > 5) ok = ok && cur.delete_key(static_cast<std::int64_t>(t - 5)).ok();
    if (!ok || !p.commit().ok()) ::_exit(5);
    // The report is written only after commit succeeds. A kill between the two leaves a durable
    // transaction that was never reported.
    if (::write(report_fd, &t, sizeof t) != sizeof t) ::_exit(6);
  }
}

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  // strtoull gives 0 for text that is not a number.
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(CrashSafety, KilledWritersLoseNothingCommitted) {
  testing::TempDir dir;
  const std::string path = dir.file("crash.db");
  std::uint32_t root = 0;
  {
    auto p = expect_ok(pager::Pager::open(path));
    expect_ok(p->begin_write());
    root = expect_ok(p->extend_file());
    expect_ok(btree::cursor::init_root_leaf(*p, root));
    expect_ok(p->commit());
  }
  const std::uint64_t cycles = env_or("KELVO_CRASH_CYCLES", 300);
  const auto budget = std::chrono::seconds(env_or("KELVO_CRASH_SECONDS", 40));
  const auto start = std::chrono::steady_clock::now();
  std::mt19937 rng(12345);
  std::uint64_t committed = 0, cycle = 0, hot_journals = 0, in_flight_seen = 0;
  // Stops at whichever comes first: the cycle count or the time budget.
  for (; cycle < cycles && std::chrono::steady_clock::now() - start < budget; ++cycle) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      child_main(path, root, fds[1], static_cast<unsigned>(cycle));
    }
    ::close(fds[1]);
    ::usleep(rng() % 25000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited by itself with " << WEXITSTATUS(status);
    // Starts at the last verified count because a child may die before reporting anything. Reading
    // stops at end of file, since both write ends are closed once the child is dead.
    std::uint64_t reported = committed, t = 0;
    while (::read(fds[0], &t, sizeof t) == sizeof t) reported = std::max(reported, t);
    ::close(fds[0]);

    // A journal longer than 16 bytes is only counted for the printed summary; nothing asserts on
    // it.
    if (std::filesystem::exists(journal::journal_path_for(path)) &&
        std::filesystem::file_size(journal::journal_path_for(path)) > 16) {
      ++hot_journals;
    }
    auto p = expect_ok(pager::Pager::open(path));
    btree::cursor::Cursor cur(*p, root);
    const std::uint64_t c = counter_of(expect_ok(cur.get(kCounterKey)));
    // The store may be one ahead of the reports when the kill landed after commit but before the
    // pipe write. Anything else means a lost or invented commit.
    ASSERT_TRUE(c == reported || c == reported + 1)
        << "cycle " << cycle << ": store holds " << c << ", reported " << reported;
    in_flight_seen += c == reported + 1;
    // Recomputing the content from c and comparing pair by pair in scan order checks every key and
    // value, including the deletions of t - 5.
    const auto want = expected_after(c);
    const auto all = expect_ok(cur.full_scan());
    ASSERT_EQ(all.size(), want.size()) << "cycle " << cycle;
    auto it = want.begin();
    for (const auto& [k, v] : all) {
      ASSERT_EQ(k, it->first);
      ASSERT_EQ(v, it->second) << "key " << k;
      ++it;
    }
    // An empty string means the page accounting check found nothing wrong.
    ASSERT_EQ(testing::check_accounting(*p, {root}), "") << "cycle " << cycle;
    // Carrying c forward makes a durable in-flight transaction the lower bound for the next cycle.
    committed = c;
  }
  std::printf(
      "crash cycles: %llu, transactions committed: %llu, journals left behind: %llu, "
      "in-flight commits found durable: %llu\n",
      static_cast<unsigned long long>(cycle), static_cast<unsigned long long>(committed),
      static_cast<unsigned long long>(hot_journals),
      static_cast<unsigned long long>(in_flight_seen));
  // Fails if no child ever got a commit through before being killed.
  EXPECT_GT(committed, 0u);
}

}  // namespace
}  // namespace kelvobrain
