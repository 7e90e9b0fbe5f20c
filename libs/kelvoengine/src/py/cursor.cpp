/*
 * Binds the Python Cursor class over a result that is fully materialized when a statement runs.
 * execute replaces that result, and the fetch methods and iteration take rows from it in order, so
 * each row is returned once. Every method that changes the cursor first enters the exclusive busy
 * guard; the read-only properties do not. The cursor's handle keeps the database held until close
 * releases it.
 */
#include "kelvoengine/py/cursor.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>

#include "kelvoengine/py/errors.h"
#include "kelvoengine/py/row.h"
#include "kelvoengine/py/statements.h"
#include "support/py_export.h"

namespace nb = nanobind;

namespace kelvoengine::py {

namespace {

constexpr const char* kName = "Cursor";

const Handle& open_handle(const PyCursor& self) {
  // A cursor whose handle was released by close refuses to run statements and raises the
  // closed-cursor programming error.
  if (!self.connection) raise_programming_error(kClosedCursor);
  return self.connection;
}

nb::object next_row(PyCursor& self) {
  // An exhausted cursor returns None on every call rather than raising.
  if (self.state.remaining() == 0) return nb::none();
  return nb::cast(PyRow{self.state.take_next()});
}

nb::list take_rows(PyCursor& self, std::size_t count) {
  nb::list out;
  // fetchmany(10) with 3 rows left returns 3 rows, and with none left it returns an empty list.
  count = std::min(count, self.state.remaining());
  for (std::size_t i = 0; i < count; ++i) out.append(nb::cast(PyRow{self.state.take_next()}));
  return out;
}

nb::tuple description(const PyCursor& self) {
  const auto& names = *self.state.columns;
  nb::list items;
  for (const auto& name : names) {
    // Only the name is known, so the other six DB-API fields are None.
    items.append(nb::make_tuple(nb::str(name.data(), name.size()), nb::none(), nb::none(),
                                nb::none(), nb::none(), nb::none(), nb::none()));
  }
  return nb::tuple(items);
}

}  // namespace

void register_cursor(nb::module_& m) {
  constexpr const char* kDoc = "A sqlite3.Cursor-compatible cursor over a materialized result set.";
  support::export_class<PyCursor>(m, kName, kDoc, [](nb::class_<PyCursor>& cls) {
    cls.def(
           "execute",
           [](PyCursor& self, const std::string& sql, nb::handle params) {
             // The guard comes before the closed check, so a busy cursor raises the busy error
             // even when closed.
             ExclusiveUse use(self.busy, kName);
             const Handle& handle = open_handle(self);
             // state is replaced only after run_execute returns, so if it raises, the previous
             // result stays readable.
             self.state = run_execute(handle, sql, params.ptr());
             // Returns the same Python object so calls can chain, as in
             // cursor.execute(...).fetchall().
             return nb::find(&self);
           },
           nb::arg("sql"), nb::arg("params").none() = nb::none(),
           "Run one statement; the new result replaces the old one.")
        .def(
            "executemany",
            [](PyCursor& self, const std::string& sql, nb::handle seq_of_params) {
              ExclusiveUse use(self.busy, kName);
              const Handle& handle = open_handle(self);
              self.state = run_executemany(handle, sql, seq_of_params.ptr());
              return nb::find(&self);
            },
            nb::arg("sql"), nb::arg("seq_of_params"), "Run one statement once per parameter row.")
        .def(
            "fetchone",
            [](PyCursor& self) {
              ExclusiveUse use(self.busy, kName);
              return next_row(self);
            },
            "Return the next row, or `None` when exhausted.")
        .def(
            "fetchall",
            [](PyCursor& self) {
              ExclusiveUse use(self.busy, kName);
              // Passing remaining() makes this take every row left, emptying the cursor.
              return take_rows(self, self.state.remaining());
            },
            "Return every remaining row.")
        .def(
            "fetchmany",
            [](PyCursor& self, std::size_t size) {
              ExclusiveUse use(self.busy, kName);
              return take_rows(self, size);
            },
            nb::arg("size"), "Return up to `size` rows.")
        .def_prop_ro("description", &description, "The DB-API description tuple.")
        .def_prop_ro(
            "rowcount", [](const PyCursor& self) { return self.state.rowcount; },
            "The affected-row count (`-1` for a SELECT).")
        .def_prop_ro(
            "lastrowid", [](const PyCursor& self) { return self.state.lastrowid; },
            "The injected AUTOINCREMENT label, or `None`.")
        .def(
            "close",
            [](PyCursor& self) {
              ExclusiveUse use(self.busy, kName);
              // Only the handle is released and state is left alone, so rows not yet fetched can
              // still be read.
              release_if_last(self.connection);
            },
            "Release this cursor's hold on the database; fetched rows stay readable.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](PyCursor& self) {
          ExclusiveUse use(self.busy, kName);
          nb::object row = next_row(self);
          // Ends a for-loop once every row has been taken.
          if (row.is_none()) throw nb::stop_iteration();
          return row;
        });
  });
}

}  // namespace kelvoengine::py
