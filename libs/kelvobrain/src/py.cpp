#include "kelvobrain/py.h"

#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <filesystem>
#include <string>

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

constexpr const char* kPoisoned = "store poisoned: a prior operation panicked; reopen the store";

void report_poisoned() { support::raise_py(PyExc_RuntimeError, kPoisoned); }

nb::bytes to_bytes(const codec::Bytes& b) {
  return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

nb::list to_pairs(const std::vector<store::KeyValue>& pairs) {
  nb::list out;
  for (const auto& [k, v] : pairs) out.append(nb::make_tuple(k, to_bytes(v)));
  return out;
}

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

std::span<const std::uint8_t> view_of(const nb::bytes& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.c_str()), b.size()};
}

// A store behind a mutex. An internal fault that aborts a call while the mutex is held
// poisons the handle: every later call raises RuntimeError until the store is reopened.
// Calls keep the GIL throughout.
struct PyStore {
  explicit PyStore(std::unique_ptr<Store> s) : store(std::move(s), report_poisoned) {}

  // Runs f(store) under the mutex; store errors are raised after the mutex is released.
  template <class F>
  auto call(F&& f) {
    auto result = store.with([&](std::unique_ptr<Store>& s) { return f(*s); });
    if constexpr (requires { result.ok(); }) {
      return support::value_or_raise(std::move(result));
    } else {
      return result;
    }
  }

  support::Guarded<std::unique_ptr<Store>> store;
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
              // Pairs are built straight from the pages. A failed allocation stops the walk
              // and is raised once the store's mutex is released.
              nb::list out = nb::steal<nb::list>(PyList_New(0));
              if (!out.is_valid()) throw nb::python_error();
              bool failed = false;
              s.call([&](Store& st) {
                return st.tree(root).full_scan_with(
                    [&](std::int64_t key,
                        std::span<const std::uint8_t> value) -> Result<btree::cursor::Visit> {
                      PyObject* pair = pair_of(key, value);
                      failed = pair == nullptr || PyList_Append(out.ptr(), pair) != 0;
                      Py_XDECREF(pair);
                      return failed ? btree::cursor::Visit::Stop : btree::cursor::Visit::Continue;
                    });
              });
              if (failed) throw nb::python_error();
              return out;
            },
            nb::arg("tree_root"), "Every `(key, value)` pair in ascending key order.")
        .def(
            "range_scan",
            [](PyStore& s, Root root, Key lo, Key hi) {
              return to_pairs(s.call([&](Store& st) { return st.tree(root).range_scan(lo, hi); }));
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
