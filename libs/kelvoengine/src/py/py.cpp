#include "kelvoengine/py/py.h"

#include "support/py_export.h"

namespace nb = nanobind;

namespace kelvoengine::py {

void register_module(nb::module_& m) {
  // SnapshotFenceError derives from the host's OperationalError.
  nb::object base = support::host_exception("zavmir.errors", "OperationalError");
  PyObject* fence = PyErr_NewException("zavmir_native.engine.SnapshotFenceError", base.ptr(), nullptr);
  if (!fence) throw nb::python_error();
  m.attr("SnapshotFenceError") = nb::steal(fence);
  support::export_name(m, "SnapshotFenceError");
}

}  // namespace kelvoengine::py
