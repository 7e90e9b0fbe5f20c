/*
 * Binds the Python Connection class. Each method checks that the object still holds a handle, and
 * methods that may run concurrently mark themselves in the busy guard before passing work to the
 * shared database handle. Engine failures are raised as Python exceptions. Several Connection
 * objects and cursors may hold one Database, and close drops only this holder; only the last
 * holder unlocks the store. Statements run through run_execute and run_executemany, and each
 * resulting cursor keeps its own reference to the handle.
 */
#include "kelvoengine/py/connection.h"

#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "kelvoengine/py/cursor.h"
#include "kelvoengine/py/errors.h"
#include "kelvoengine/py/raw_conn.h"
#include "kelvoengine/py/row_factory.h"
#include "kelvoengine/py/statements.h"
#include "support/py_export.h"
#include "support/py_gil.h"

namespace nb = nanobind;

namespace kelvoengine::py {

namespace {

constexpr const char* kName = "Connection";

const Handle& open_handle(const PyConnection& self) {
  // Raises the closed-database programming error once this holder has closed, so every method that
  // goes through here refuses a closed connection.
  if (!self.inner) raise_programming_error(kClosedDatabase);
  return self.inner;
}

PyConnection open_with(Result<std::unique_ptr<conn::Connection>> (*opener)(const std::string&),
                       const std::string& path) {
  // The open runs with the GIL released, so other Python threads continue while the file is
  // opened. A failed open is raised by value_or_raise before any Database is built.
  auto opened = support::without_gil([&] { return opener(path); });
  return PyConnection(std::make_shared<Database>(support::value_or_raise(std::move(opened))));
}

std::optional<EngineError> store_error(kelvobrain::Result<void> r) {
  if (r.ok()) return std::nullopt;
  return EngineError::from_store(r.error());
}

void close(PyConnection& self) {
  // The guard is exclusive, so close raises instead of taking the handle away from a thread that
  // is inside execute or another guarded method.
  ExclusiveUse use(self.busy, kName);
  // The handle leaves this object first, so later calls see it closed even if the flush below
  // fails.
  Handle handle = std::move(self.inner);
  self.inner.reset();
  if (!handle) return;
  std::optional<EngineError> failure;
  {
    std::lock_guard<std::mutex> lock(handle->mu);
    conn::Connection& c = *handle->conn;
    // An open explicit transaction is rolled back and its result ignored, so closing never commits
    // unfinished work.
    if (c.in_explicit_txn()) (void)c.rollback();
    // Only a writable connection flushes. Its error is kept and raised after cleanup.
    if (!c.read_only()) failure = store_error(c.store().flush());
    // A use_count of 1 means no other Connection, cursor or adapter still holds this database, so
    // only then is the file lock released. With two holders, the first close only flushes.
    if (handle.use_count() == 1) {
      auto unlocked = store_error(c.store().unlock());
      // A flush error takes precedence over an unlock error, and only one of them is raised.
      if (!failure) failure = std::move(unlocked);
    }
  }
  // The handle is dropped before raising, so this holder's reference is gone even when close
  // fails.
  handle.reset();
  if (failure) raise_engine_error(*failure);
}

template <class F>
auto with_open(PyConnection& self, F&& f) {
  // Raises for a closed connection before run_held is reached.
  return run_held(open_handle(self), std::forward<F>(f));
}

}  // namespace

void register_connection(nb::module_& m) {
  constexpr const char* kDoc = "A sqlite3-compatible connection to one database file.";
  support::export_class<PyConnection>(m, kName, kDoc, [](nb::class_<PyConnection>& cls) {
    cls.def_static(
           "open",
           [](const std::string& path, std::int64_t) {
             return open_with(&conn::Connection::open, path);
           },
           nb::arg("path"), nb::arg("embed_dim") = 0,
           "Open or create the database at `path` for reading and writing (takes the file lock).")
        .def_static(
            "open_read_only",
            [](const std::string& path, std::int64_t) {
              return open_with(&conn::Connection::open_read_only, path);
            },
            nb::arg("path"), nb::arg("embed_dim") = 0,
            "Open the database at `path` read-only at its last committed state (no lock).")
        .def(
            "execute",
            [](PyConnection& self, const std::string& sql, nb::handle params) {
              // The closed check comes before the busy mark, so a closed connection raises without
              // touching the guard.
              const Handle& handle = open_handle(self);
              SharedUse use(self.busy, kName);
              // Shared use lets several threads execute through one Connection at once, while any
              // of them has released the GIL, but it blocks close meanwhile.
              conn::CursorState state = run_execute(handle, sql, params.ptr());
              // The new cursor takes its own reference to the handle, so it counts as one more
              // holder when close checks use_count.
              return PyCursor(std::move(state), self.inner ? self.inner : Handle());
            },
            nb::arg("sql"), nb::arg("params").none() = nb::none(),
            "Run one statement and return a new cursor over its result.")
        .def(
            "executemany",
            [](PyConnection& self, const std::string& sql, nb::handle seq_of_params) {
              const Handle& handle = open_handle(self);
              SharedUse use(self.busy, kName);
              conn::CursorState state = run_executemany(handle, sql, seq_of_params.ptr());
              return PyCursor(std::move(state), self.inner ? self.inner : Handle());
            },
            nb::arg("sql"), nb::arg("seq_of_params"),
            "Run one statement once per parameter row and return a new cursor.")
        .def(
            "cursor",
            [](PyConnection& self) {
              // No busy guard is taken here, because creating an empty cursor only copies the
              // handle.
              return PyCursor(conn::CursorState::empty(), open_handle(self));
            },
            "A new cursor with an empty result.")
        .def(
            "share", [](PyConnection& self) { return PyConnection(open_handle(self)); },
            "A second Connection holding the same open database.")
        .def(
            "raw_conn",
            [](PyConnection& self, bool read_only) {
              // The adapter shares the database but carries its own read-only flag. The default is
              // writable, and noconvert rejects arguments that are not already bool.
              return PyRawConn(open_handle(self), read_only);
            },
            nb::arg("read_only").noconvert() = false,
            "An auto-commit adapter over the same database with its own read-only gate.")
        .def(
            "commit",
            [](PyConnection& self) {
              // This acts on the shared conn::Connection, so it affects a transaction opened
              // through any holder of this database.
              support::value_or_raise(
                  with_open(self, [](conn::Connection& c) { return c.commit(); }));
            },
            "Commit the open write transaction, if any.")
        .def(
            "rollback",
            [](PyConnection& self) {
              support::value_or_raise(
                  with_open(self, [](conn::Connection& c) { return c.rollback(); }));
            },
            "Roll back the open write transaction, if any.")
        .def("close", &close,
             "Give up this holder's count; the last holder's close flushes and releases the file "
             "and its lock. Idempotent.")
        .def_prop_ro(
            "is_closed",
            [](PyConnection& self) {
              // A closed holder reports True without touching the database. Otherwise the store is
              // asked, so a released database also reads as closed.
              if (!self.inner) return true;
              return run_held(self.inner, [](conn::Connection& c) { return !c.store().is_open(); });
            },
            "True once closed, or when the database behind it was released.")
        .def(
            "set_vec_label_hwm",
            [](PyConnection& self, const std::string& table, std::int64_t value) {
              support::value_or_raise(with_open(
                  self, [&](conn::Connection& c) { return c.set_vec_label_hwm(table, value); }));
            },
            nb::arg("table"), nb::arg("value"),
            "Raise the table's persisted vec_label high-water mark to `value` (never lowers it).")
        .def(
            "col_index_ready",
            [](PyConnection& self, const std::string& table) {
              return with_open(self, [&](conn::Connection& c) { return c.col_index_ready(table); });
            },
            nb::arg("table"), "True when the table's column index is built on this database.")
        .def(
            "id_index_ready",
            [](PyConnection& self, const std::string& table) {
              return with_open(self, [&](conn::Connection& c) { return c.id_index_ready(table); });
            },
            nb::arg("table"), "True when the table's id index is built on this database.")
        .def_prop_ro(
            "in_transaction",
            [](PyConnection& self) {
              // A closed holder reports no transaction rather than raising.
              if (!self.inner) return false;
              return run_held(self.inner, [](conn::Connection& c) { return c.in_explicit_txn(); });
            },
            "True when an outer BEGIN is open and not yet committed/rolled back.")
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def(
            "__exit__",
            [](PyConnection& self, nb::handle exc_type, nb::handle, nb::handle) {
              // exc_type is None only when the with-block finished without an exception.
              const bool ok = exc_type.is_none();
              support::value_or_raise(with_open(
                  self, [ok](conn::Connection& c) { return ok ? c.commit() : c.rollback(); }));
              // Returning False lets any exception from the block propagate.
              return false;
            },
            nb::arg("exc_type").none(), nb::arg("_exc_val").none(), nb::arg("_exc_tb").none(),
            "Commit when the block ended normally, roll back when it raised; never suppresses.")
        .def(
            "full_scan_count",
            [](PyConnection& self) {
              // The counters live on the store, so they count work done through every holder of
              // this database.
              return with_open(self,
                               [](conn::Connection& c) { return c.store().full_scan_count(); });
            },
            "The number of whole-table scans since the last reset.")
        .def(
            "reset_full_scan_count",
            [](PyConnection& self) {
              with_open(self, [](conn::Connection& c) { c.store().reset_full_scan_count(); });
            },
            "Reset the whole-table scan counter to zero.")
        .def(
            "cells_visited_count",
            [](PyConnection& self) {
              return with_open(self,
                               [](conn::Connection& c) { return c.store().cells_visited_count(); });
            },
            "The number of leaf cells visited since the last reset.")
        .def(
            "reset_cells_visited_count",
            [](PyConnection& self) {
              with_open(self, [](conn::Connection& c) { c.store().reset_cells_visited_count(); });
            },
            "Reset the leaf-cells-visited counter to zero.");
    // Adds the row_factory property after the methods, naming the class in its messages.
    add_row_factory_property(cls, kName);
  });
}

}  // namespace kelvoengine::py
