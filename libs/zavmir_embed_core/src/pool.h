#pragma once
// The embedder's private thread pool: a oneTBB task arena of its own (never the process-wide
// one). While a worker thread serves this arena it carries the name "zv-embed-{index}" (the
// index being its slot in the arena); it gets its previous name back when it leaves.

#include <cstddef>
#include <functional>
#include <memory>

#include "zavmir_embed_core/error.h"

namespace zavmir_embed_core::pool {

inline constexpr const char* kThreadNamePrefix = "zv-embed-";

class Pool {
 public:
  // `threads` == 0 means one per processor.
  static Result<std::unique_ptr<Pool>> create(std::size_t threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t concurrency() const;
  // Runs `fn` inside the arena (the caller joins it while `fn` runs).
  void run(const std::function<void()>& fn);
  // Calls body(i) for i in [0, count), in parallel within the arena. Must be called from
  // inside run(); body must not start parallel work itself.
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavmir_embed_core::pool
