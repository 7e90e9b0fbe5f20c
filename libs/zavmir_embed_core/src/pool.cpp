/*
 * Wraps a oneTBB task arena of fixed concurrency, built by Pool::create, with a Namer observer
 * attached that renames worker threads on entry and restores their names on exit. Callers enter
 * through run, which executes fn isolated inside the arena, and parallel_for called within fn
 * splits indices into one task each. The destructor detaches the observer before terminating the
 * arena.
 */
#include "zavmir_embed_core/pool.h"

#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <exception>
#include <string>
#include <thread>

namespace zavmir_embed_core::pool {
namespace {

// Names worker threads while they serve the arena and restores their names afterwards.
class Namer : public tbb::task_scheduler_observer {
 public:
  explicit Namer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~Namer() override { observe(false); }

  // Thread names hold at most 15 characters plus NUL, hence the 16-byte buffer and substr(0, 15);
  // slot 3 becomes "zv-embed-3". The old name is stored per thread so exit restores that thread's
  // own name.
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    char old[16] = {0};
    pthread_getname_np(pthread_self(), old, sizeof old);
    saved_name() = old;
    std::string name =
        kThreadNamePrefix + std::to_string(tbb::this_task_arena::current_thread_index());
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  }
  void on_scheduler_exit(bool is_worker) override {
    if (!is_worker) return;
    pthread_setname_np(pthread_self(), saved_name().c_str());
  }

 private:
  static std::string& saved_name() {
    thread_local std::string name;
    return name;
  }
};

}  // namespace

struct Pool::Impl {
  tbb::task_arena arena;
  std::unique_ptr<Namer> namer;
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
  impl_->namer.reset();
  impl_->arena.terminate();
}

Result<std::unique_ptr<Pool>> Pool::create(std::size_t threads) {
  // hardware_concurrency may report 0; max keeps at least one thread.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Arena and observer setup may throw; the exception becomes a thread_pool error.
  try {
    auto impl = std::make_unique<Impl>();
    impl->arena.initialize(static_cast<int>(threads));
    impl->namer = std::make_unique<Namer>(impl->arena);
    return std::unique_ptr<Pool>(new Pool(std::move(impl)));
  } catch (const std::exception& e) {
    return support::err(EmbedError::thread_pool(e.what()));
  }
}

std::size_t Pool::concurrency() const {
  return static_cast<std::size_t>(impl_->arena.max_concurrency());
}

void Pool::run(const std::function<void()>& fn) {
  // Isolated: while it waits for its own tasks, a caller never picks up another caller's
  // whole request, so one encode's latency is not stretched by another's.
  impl_->arena.execute([&] { tbb::this_task_arena::isolate(fn); });
}

void Pool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  // A single index runs on the calling thread; count 0 gives an empty range and body is never
  // called.
  if (count == 1) {
    body(0);
    return;
  }
  // Grain size 1 with simple_partitioner splits the range down to single indices, so each body(i)
  // is its own task.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, count, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
      },
      tbb::simple_partitioner());
}

}  // namespace zavmir_embed_core::pool
