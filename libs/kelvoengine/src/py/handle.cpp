/*
 * Drops one holder's count and, when that count is the last one, first frees the advisory lock.
 */
#include "kelvoengine/py/handle.h"

namespace kelvoengine::py {

void release_if_last(Handle& handle) {
  if (!handle) return;
  if (handle.use_count() == 1) {
    std::lock_guard<std::mutex> lock(handle->mu);
    (void)handle->conn->store().unlock();
  }
  handle.reset();
}

}  // namespace kelvoengine::py
