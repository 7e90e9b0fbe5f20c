#include "kelvobrain/py.h"

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <filesystem>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvobrain/btree/page.h"
#include "kelvobrain/store.h"
#include "support/fault.h"
#include "support/guarded.h"
#include "support/py_error.h"
#include "support/py_export.h"

namespace nb = nanobind;

namespace kelvobrain {

// The error hook of the Python boundary: I/O errors are OSError, a broken snapshot fence
// is the host's OperationalError, every other kind the host's DatabaseError; the message
// is the display text.
[[noreturn]] void raise_python_error(const StoreError& e) {
  const std::string message = e.display();
  switch (e.kind) {
    case StoreError::Kind::Io:
      support::raise_py(PyExc_OSError, message);
    case StoreError::Kind::SnapshotFence:
      support::raise_host("zavmir.errors", "OperationalError", message);
    case StoreError::Kind::CrcMismatch:
    case StoreError::Kind::FreelistCorruption:
    case StoreError::Kind::Integrity:
    case StoreError::Kind::PageOutOfBounds:
      break;
  }
  support::raise_host("zavmir.errors", "DatabaseError", message);
}

}  // namespace kelvobrain

namespace kelvobrain::py {

namespace {

using store::Store;

// No Python object is made while a store's mutex is held: making one may run a cyclic garbage
// collection, and a finalizer may then call the same store (the thread would lock its own
// mutex again) or release the GIL to a thread that calls the store and waits for the mutex
// while holding the GIL. Calls therefore collect their results as C++ values under the mutex
// and build the Python objects after releasing it; so are errors raised.

constexpr const char* kPoisoned = "store poisoned: a prior operation panicked; reopen the store";

// Thrown by the mutex's poisoned report (under the mutex) and raised by PyStore::call after it.
struct Poisoned {};

void report_poisoned() { throw Poisoned{}; }

// (key, value) pairs copied out of the pages: keys, and the values end to end in one buffer.
struct Pairs {
  std::vector<std::int64_t> keys;
  std::vector<std::size_t> ends;  // end of each value in bytes
  std::vector<std::uint8_t> bytes;

  void add(std::int64_t key, std::span<const std::uint8_t> value) {
    keys.push_back(key);
    bytes.insert(bytes.end(), value.begin(), value.end());
    ends.push_back(bytes.size());
  }
  void clear() {
    keys.clear();
    ends.clear();
    bytes.clear();
  }
  std::size_t capacity_bytes() const {
    return keys.capacity() * sizeof(std::int64_t) + ends.capacity() * sizeof(std::size_t) +
           bytes.capacity();
  }
};

// Scratch buffers larger than this are not kept between calls.
constexpr std::size_t kKeptScratchBytes = std::size_t(32) << 20;

// A new (key, value) tuple, or nullptr with the Python error set.
PyObject* pair_of(std::int64_t key, std::span<const std::uint8_t> value) {
  PyObject* k = PyLong_FromLongLong(key);
  PyObject* v = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                          static_cast<Py_ssize_t>(value.size()));
  PyObject* pair = k != nullptr && v != nullptr ? PyTuple_New(2) : nullptr;
  if (pair == nullptr) {
    Py_XDECREF(k);
    Py_XDECREF(v);
    return nullptr;
  }
  PyTuple_SET_ITEM(pair, 0, k);
  PyTuple_SET_ITEM(pair, 1, v);
  return pair;
}

// A list of (key, value) tuples, sized once.
template <class PairAt>
nb::list pair_list(std::size_t n, PairAt pair_at) {
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!out.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < n; ++i) {
    const auto [key, value] = pair_at(i);
    PyObject* pair = pair_of(key, value);
    if (pair == nullptr) throw nb::python_error();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), pair);
  }
  return out;
}

nb::list to_list(const Pairs& pairs) {
  return pair_list(pairs.keys.size(), [&](std::size_t i) {
    const std::size_t begin = i == 0 ? 0 : pairs.ends[i - 1];
    return std::pair{pairs.keys[i], std::span<const std::uint8_t>(pairs.bytes.data() + begin,
                                                                  pairs.ends[i] - begin)};
  });
}

nb::list to_list(const std::vector<store::KeyValue>& pairs) {
  return pair_list(pairs.size(), [&](std::size_t i) {
    return std::pair{pairs[i].first, std::span<const std::uint8_t>(pairs[i].second)};
  });
}

std::span<const std::uint8_t> view_of(const nb::bytes& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.c_str()), b.size()};
}

// A store behind a mutex. An internal fault that aborts a call while the mutex is held
// poisons the handle: every later call raises RuntimeError until the store is reopened.
// Calls keep the GIL throughout.
struct PyStore {
  explicit PyStore(std::unique_ptr<Store> s) : store(std::move(s), report_poisoned) {}

  // Runs f(store) under the mutex, which f must not use to make Python objects; store errors
  // and the poisoned report are raised after the mutex is released.
  template <class F>
  auto call(F&& f) {
    auto result = [&] {
      try {
        return store.with([&](std::unique_ptr<Store>& s) { return f(*s); });
      } catch (const Poisoned&) {
        support::raise_py(PyExc_RuntimeError, kPoisoned);
      }
    }();
    if constexpr (requires { result.ok(); }) {
      return support::value_or_raise(std::move(result));
    } else {
      return result;
    }
  }

  // full_scan's buffer, kept between calls so that its memory is not mapped and faulted in
  // afresh each time (that cost a third more time on a 10 MB tree). Taken out while in use:
  // a scan that starts while another builds its list (on another thread, or in a finalizer
  // on this one) gets an empty buffer of its own.
  Pairs take_scratch() {
    std::lock_guard<std::mutex> lock(scratch_mutex);
    Pairs taken = std::move(scratch);
    scratch = Pairs{};
    taken.clear();
    return taken;
  }
  void keep_scratch(Pairs&& used) {
    if (used.capacity_bytes() > kKeptScratchBytes) return;
    std::lock_guard<std::mutex> lock(scratch_mutex);
    if (used.capacity_bytes() > scratch.capacity_bytes()) std::swap(scratch, used);
  }

  support::Guarded<std::unique_ptr<Store>> store;
  std::mutex scratch_mutex;  // held only to move the buffer in or out
  Pairs scratch;
};

std::unique_ptr<PyStore> open_store(const std::filesystem::path& path) {
  return std::make_unique<PyStore>(support::value_or_raise(Store::open(path.string())));
}

std::unique_ptr<PyStore> open_read_only(const std::filesystem::path& path) {
  return std::make_unique<PyStore>(support::value_or_raise(Store::open_read_only(path.string())));
}

constexpr const char* kClassDoc =
    "A handle to a paged record store.\n\nWraps the native store behind a mutex so a host "
    "runtime can hold the handle\nacross threads. Tree access is by root page number, "
    "mirroring the native\n`Store::create_tree` / `Store::tree` seam.";

}  // namespace

void register_module(nb::module_& m) {
  using Root = std::uint32_t;
  using Key = std::int64_t;
  support::export_class<PyStore>(m, "Store", kClassDoc, [](auto& cls) {
    cls.def_static("open", &open_store, nb::arg("path"), "Open or create the store at `path`.")
        .def(
            "create_tree",
            [](PyStore& s) { return s.call([](Store& st) { return st.create_tree(); }); },
            "Create a new empty tree and return its fixed root page number.")
        .def(
            "enable_wal_mode",
            [](PyStore& s) { s.call([](Store& st) { return st.enable_wal_mode(); }); },
            "Switch the store to write-ahead mode (the production write path).")
        .def(
            "is_wal_mode",
            [](PyStore& s) { return s.call([](Store& st) { return st.is_wal_mode(); }); },
            "True when the store runs in write-ahead mode.")
        .def(
            "begin_write", [](PyStore& s) { s.call([](Store& st) { return st.begin_write(); }); },
            "Begin a write transaction.")
        .def(
            "commit", [](PyStore& s) { s.call([](Store& st) { return st.commit(); }); },
            "Commit the open transaction durably.")
        .def(
            "rollback", [](PyStore& s) { s.call([](Store& st) { return st.rollback(); }); },
            "Abort the open transaction, restoring the pre-transaction state.")
        .def(
            "checkpoint", [](PyStore& s) { s.call([](Store& st) { return st.checkpoint(); }); },
            "Merge committed write-ahead frames into the main file.")
        .def(
            "set_cache_pages",
            [](PyStore& s, std::optional<std::size_t> pages) {
              s.call([&](Store& st) {
                st.set_cache_pages(pages);
                return true;
              });
            },
            nb::arg("pages") = nb::none(),
            "Set the page-cache budget in pages (`None` is unbounded).")
        .def(
            "insert",
            [](PyStore& s, Root root, Key key, nb::bytes value) {
              const auto v = view_of(value);
              s.call([&](Store& st) { return st.tree(root).insert(key, v); });
            },
            nb::arg("tree_root"), nb::arg("key"), nb::arg("value"),
            "Insert or replace `(key, value)` in the tree rooted at `tree_root`.")
        .def(
            "get",
            [](PyStore& s, Root root, Key key) -> nb::object {
              // An inline value is copied once, from its page straight into the bytes object.
              const auto v = s.call([&](Store& st) { return st.tree(root).find(key); });
              if (!v) return nb::none();
              const std::span<const std::uint8_t> value = v->bytes();
              return nb::bytes(reinterpret_cast<const char*>(value.data()), value.size());
            },
            nb::arg("tree_root"), nb::arg("key"),
            "The value bytes for `key`, or `None` when absent.")
        .def(
            "delete",
            [](PyStore& s, Root root, Key key) {
              s.call([&](Store& st) { return st.tree(root).delete_key(key); });
            },
            nb::arg("tree_root"), nb::arg("key"),
            "Remove `key`. Idempotent when the key is absent.")
        .def(
            "max_key",
            [](PyStore& s, Root root) -> std::optional<Key> {
              return s.call([&](Store& st) { return st.tree(root).max_key(); });
            },
            nb::arg("tree_root"),
            "The largest key in the tree, or `None` when empty. Cost is tree height.")
        .def(
            "full_scan",
            [](PyStore& s, Root root) {
              // Copied straight from the pages into one buffer under the mutex. Running out
              // of memory stops the walk and is raised once the mutex is released.
              Pairs pairs = s.take_scratch();
              bool out_of_memory = false;
              s.call([&](Store& st) {
                return st.tree(root).full_scan_with(
                    [&](std::int64_t key,
                        std::span<const std::uint8_t> value) -> Result<btree::cursor::Visit> {
                      try {
                        pairs.add(key, value);
                      } catch (const std::bad_alloc&) {
                        out_of_memory = true;
                        return btree::cursor::Visit::Stop;
                      }
                      return btree::cursor::Visit::Continue;
                    });
              });
              if (out_of_memory) {
                pairs = Pairs{};
                PyErr_NoMemory();
                throw nb::python_error();
              }
              nb::list out = to_list(pairs);
              s.keep_scratch(std::move(pairs));
              return out;
            },
            nb::arg("tree_root"), "Every `(key, value)` pair in ascending key order.")
        .def(
            "range_scan",
            [](PyStore& s, Root root, Key lo, Key hi) {
              return to_list(s.call([&](Store& st) { return st.tree(root).range_scan(lo, hi); }));
            },
            nb::arg("tree_root"), nb::arg("lo"), nb::arg("hi"),
            "Every `(key, value)` pair with `lo <= key <= hi`, ascending.")
        .def(
            "db_size", [](PyStore& s) { return s.call([](Store& st) { return st.db_size(); }); },
            "The total page count in the store file.")
        .def(
            "free_page_count",
            [](PyStore& s) { return s.call([](Store& st) { return st.free_page_count(); }); },
            "The number of pages currently on the freelist.")
        .def(
            "read_count",
            [](PyStore& s) { return s.call([](Store& st) { return st.read_count(); }); },
            "The number of page reads since the last reset.")
        .def(
            "reset_read_count",
            [](PyStore& s) {
              s.call([](Store& st) {
                st.reset_read_count();
                return true;
              });
            },
            "Reset the page-read counter to zero.")
        .def(
            "full_scan_count",
            [](PyStore& s) { return s.call([](Store& st) { return st.full_scan_count(); }); },
            "The number of whole-tree ascending walks since the last reset.")
        .def(
            "reset_full_scan_count",
            [](PyStore& s) {
              s.call([](Store& st) {
                st.reset_full_scan_count();
                return true;
              });
            },
            "Reset the full-scan counter to zero.")
        .def(
            "check_integrity",
            [](PyStore& s, Root root) {
              return s.call([&](Store& st) { return st.check_integrity(root); });
            },
            nb::arg("tree_root"),
            "Structural invariants of the tree rooted at `tree_root`. Empty when clean.")
        .def_static(
            "open_read_only", &open_read_only, nb::arg("path"),
            "Open an existing store read-only, without a lock, at its last committed state.")
        .def(
            "refresh_read_only",
            [](PyStore& s) { return s.call([](Store& st) { return st.refresh_read_only(); }); },
            "Move a read-only store to the newest commit; True when anything changed.")
        .def(
            "_abort_for_tests",
            [](PyStore& s) {
              s.call([](Store&) -> bool { support::fault("aborted on request"); });
            },
            "Test hook: abort a call with an internal fault while the mutex is held.");
  });
}

}  // namespace kelvobrain::py
