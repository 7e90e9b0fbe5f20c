/*
 * Builds the engine submodule at import. The exception class comes first, and SnapshotFenceError
 * is created as a subclass of the host's OperationalError. It is stored for raise_engine_error
 * before any class that can raise is added, and then the classes are registered in a fixed order.
 */
#include "kelvoengine/py/py.h"

#include "kelvoengine/py/connection.h"
#include "kelvoengine/py/cursor.h"
#include "kelvoengine/py/errors.h"
#include "kelvoengine/py/raw_conn.h"
#include "kelvoengine/py/row.h"
#include "support/py_export.h"

namespace nb = nanobind;

namespace kelvoengine::py {

namespace {

constexpr const char* kFenceDoc =
    "A read-only snapshot fence tripped under a concurrent checkpoint; retry the read. "
    "Subclasses zavmir.errors.OperationalError so a broad `except OperationalError` still "
    "catches it, while new code matches this exact class structurally.";

}  // namespace

void register_module(nb::module_& m) {
  // SnapshotFenceError derives from the host's OperationalError.
  nb::object base = support::host_exception("zavmir.errors", "OperationalError");
  // The dotted name gives the class its module and qualified name, so tracebacks show the full
  // path.
  PyObject* fence = PyErr_NewExceptionWithDoc("zavmir_native.engine.SnapshotFenceError", kFenceDoc,
                                              base.ptr(), nullptr);
  if (!fence) {
    PyErr_Clear();
    throw nb::builtin_exception(nb::exception_type::runtime_error,
                                "Failed to initialize new exception type.");
  }
  set_snapshot_fence_class(fence);
  // The module attribute steals the creation reference, and set_snapshot_fence_class took a
  // reference of its own, so both stay valid.
  m.attr("SnapshotFenceError") = nb::steal(fence);
  support::export_name(m, "SnapshotFenceError");

  register_connection(m);
  register_cursor(m);
  register_row(m);
  register_raw_conn(m);
}

}  // namespace kelvoengine::py
