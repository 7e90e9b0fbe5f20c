/*
 * Binds the Python class RawConn. Each execute first passes the query-only gate and returns a new
 * Cursor that holds its own count of the database handle, so the cursor stays usable after the
 * adapter closes. Statement work and close take exclusive use of the adapter. The index-status
 * queries and the cell counter run under the mutex with the GIL kept.
 */
#include "kelvoengine/py/raw_conn.h"

#include <nanobind/stl/string.h>

#include <string>

#include "kelvoengine/conn/gate.h"
#include "kelvoengine/py/cursor.h"
#include "kelvoengine/py/errors.h"
#include "kelvoengine/py/row_factory.h"
#include "kelvoengine/py/statements.h"
#include "support/py_export.h"

namespace nb = nanobind;

namespace kelvoengine::py {

namespace {

constexpr const char* kName = "RawConn";

// An empty handle means close already ran, and every method that reaches the database checks this
// first.
const Handle& open_handle(const PyRawConn& self) {
  if (!self.connection) raise_programming_error(kClosedCursor);
  return self.connection;
}

PyCursor execute(PyRawConn& self, const std::string& sql, nb::handle params) {
  // Exclusive use is held for the whole call, including the statement run, so a concurrent call on
  // the same adapter is refused and does not interleave.
  ExclusiveUse use(self.busy, kName);
  const Handle& handle = open_handle(self);
  conn::GateResult gate = conn::RawConn::gate(self.query_only, sql);
  switch (gate.kind) {
    // The gate answered the statement itself; the engine is not called and the cursor has no rows.
    case conn::GateResult::Kind::Set:
      return PyCursor(conn::CursorState::empty(), handle);
    case conn::GateResult::Kind::Report:
      // The cursor holds the gate's report built from its flag, again without calling the engine.
      return PyCursor(conn::CursorState::query_only_report(gate.flag), handle);
    case conn::GateResult::Kind::Reject:
      // raise_engine_error never returns, so this case cannot fall into Pass.
      raise_engine_error(EngineError::sql("attempt to write a readonly database"));
    case conn::GateResult::Kind::Pass:
      break;
  }
  // The engine receives gate.text, the statement text as returned by the gate.
  conn::CursorState state = run_execute(handle, gate.text, params.ptr());
  return PyCursor(std::move(state), handle);
}

}  // namespace

void register_raw_conn(nb::module_& m) {
  constexpr const char* kDoc =
      "An auto-commit adapter over a Connection's database: every execute commits on its own; "
      "PRAGMA query_only is answered by its own gate.";
  support::export_class<PyRawConn>(m, kName, kDoc, [](nb::class_<PyRawConn>& cls) {
    cls.def("execute", &execute, nb::arg("sql"), nb::arg("params").none() = nb::none(),
            "Run one statement through the read-only gate and return a new cursor.")
        .def(
            "commit", [](PyRawConn&) {}, "No-op: each execute already committed.")
        .def(
            "col_index_ready",
            [](PyRawConn& self, const std::string& table) {
              // A short lookup, so the GIL stays held and only the database mutex is taken.
              return run_held(open_handle(self),
                              [&](conn::Connection& c) { return c.col_index_ready(table); });
            },
            nb::arg("table"), "True when the table's column index is built on this database.")
        .def(
            "id_index_ready",
            [](PyRawConn& self, const std::string& table) {
              return run_held(open_handle(self),
                              [&](conn::Connection& c) { return c.id_index_ready(table); });
            },
            nb::arg("table"), "True when the table's id index is built on this database.")
        .def(
            "cells_visited_count",
            [](PyRawConn& self) {
              return run_held(open_handle(self),
                              [](conn::Connection& c) { return c.store().cells_visited_count(); });
            },
            "The number of leaf cells visited since the last reset.")
        .def(
            "close",
            [](PyRawConn& self) {
              // release_if_last returns at once on an empty handle, so a second close does
              // nothing.
              ExclusiveUse use(self.busy, kName);
              release_if_last(self.connection);
            },
            "Give up this adapter's hold on the database. Idempotent.");
    // Adds row_factory, which takes exclusive use of the adapter when it is set.
    add_row_factory_property(cls, kName);
  });
}

}  // namespace kelvoengine::py
