#pragma once
// The shared handle of one open database: the engine connection behind one mutex, held by
// every Connection, Cursor and RawConn that can reach it. The database (its file and
// advisory lock) lives until the last holder lets go; `release_if_last` and
// Connection.close release the lock at that holder's close instead of at garbage
// collection.

#include <memory>
#include <mutex>
#include <utility>

#include "kelvoengine/conn/connection.h"
#include "support/py_gil.h"

namespace kelvoengine::py {

struct Database {
  explicit Database(std::unique_ptr<conn::Connection> c) : conn(std::move(c)) {}
  std::mutex mu;  // guards conn
  std::unique_ptr<conn::Connection> conn;
};

using Handle = std::shared_ptr<Database>;

// When `handle` is the last count: takes the mutex and releases the advisory lock (errors
// ignored). In every case empties `handle`, which closes the database when it was the
// last count. Caller holds the GIL.
void release_if_last(Handle& handle);

// Runs f(connection) with the GIL released and the mutex held; the handle is kept alive
// by a count of its own meanwhile. f must not touch Python objects.
template <class F>
auto run_released(const Handle& handle, F&& f) {
  Handle keep = handle;
  return support::without_gil([&] {
    std::lock_guard<std::mutex> lock(keep->mu);
    return f(*keep->conn);
  });
}

// Runs f(connection) with the mutex held and the GIL kept (short operations).
template <class F>
auto run_held(const Handle& handle, F&& f) {
  std::lock_guard<std::mutex> lock(handle->mu);
  return std::forward<F>(f)(*handle->conn);
}

}  // namespace kelvoengine::py
