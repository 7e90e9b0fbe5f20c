#include "zavmir_embed_core/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <tbb/global_control.h>

#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

namespace pool = zavmir_embed_core::pool;

TEST(Pool, WorkersCarryThePrefixAndIndexWhileServingTheArena) {
  // Waits at the end for the scheduler's worker threads, which release the observer's
  // bookkeeping only when they leave (else a leak checker sees it at exit).
  tbb::task_scheduler_handle scheduler{tbb::attach{}};
  auto p = pool::Pool::create(2);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value()->concurrency(), 2u);
  pthread_setname_np(pthread_self(), "caller");
  std::mutex mu;
  std::set<std::string> names;
  std::set<std::size_t> done;
  p.value()->run([&] {
    p.value()->parallel_for(64, [&](std::size_t i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      char name[16] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> lock(mu);
      names.insert(name);
      done.insert(i);
    });
  });
  EXPECT_EQ(done.size(), 64u);
  for (const auto& n : names) EXPECT_TRUE(n == "caller" || n == "zv-embed-1") << n;
  EXPECT_TRUE(names.count("zv-embed-1")) << "the worker never joined";
  p.value().reset();
  tbb::finalize(scheduler, std::nothrow);
}
