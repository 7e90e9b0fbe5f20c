// The module shell: the one exported initialisation function. Builds the parent module,
// lets each library register its submodule, and inserts the submodules into sys.modules
// under their dotted names. Opens no file, loads no model, starts no thread.

#include <Python.h>
#include <nanobind/nanobind.h>

#include "internal_fault.h"
#include "kelvo_hd/register.h"
#include "kelvobrain/py.h"
#include "kelvoengine/py/py.h"
#include "zavmir_embed_core/register.h"
#include "zavmir_graph_core/register.h"
#include "zavmir_vec_core/register.h"

namespace nb = nanobind;

namespace {

using RegisterFn = void (*)(nb::module_&);

struct Submodule {
  const char* short_name;
  const char* dotted_name;
  RegisterFn register_members;
};

// Registration order is part of the module's contract.
constexpr Submodule kSubmodules[] = {
    {"embed", "zavmir_native.embed", zavmir_embed_core::register_module},
    {"graph", "zavmir_native.graph", zavmir_graph_core::register_module},
    {"vec", "zavmir_native.vec", zavmir_vec_core::register_module},
    {"hd", "zavmir_native.hd", kelvo_hd::register_module},
    {"store", "zavmir_native.store", kelvobrain::py::register_module},
    {"engine", "zavmir_native.engine", kelvoengine::py::register_module},
};
constexpr int kSubmoduleCount = sizeof(kSubmodules) / sizeof(kSubmodules[0]);

PyModuleDef parent_def = {
    PyModuleDef_HEAD_INIT, "zavmir_native", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* cached_parent = nullptr;           // created once per process
PyInterpreterState* owner_interp = nullptr;  // the interpreter that created it

// Builds the submodules, the parent's attributes and the sys.modules entries. Returns false with
// a Python exception set; `subs` receives new references the caller releases.
bool build_submodules(PyObject* parent, PyObject* subs[kSubmoduleCount]) {
  PyObject* all = PyList_New(0);
  if (!all) return false;
  if (PyModule_AddObject(parent, "__all__", all) < 0) {
    Py_DECREF(all);
    return false;
  }
  for (int i = 0; i < kSubmoduleCount; ++i) {
    const Submodule& s = kSubmodules[i];
    subs[i] = PyModule_New(s.dotted_name);
    if (!subs[i]) return false;
    try {
      nb::module_ m = nb::borrow<nb::module_>(subs[i]);
      s.register_members(m);
    } catch (...) {
      module::raise_internal_fault_from_current();
      return false;
    }
    if (PyModule_AddObjectRef(parent, s.short_name, subs[i]) < 0) return false;
    PyObject* name = PyUnicode_FromString(s.short_name);
    if (!name) return false;
    int rc = PyList_Append(all, name);
    Py_DECREF(name);
    if (rc < 0) return false;
  }

  PyObject* sys = PyImport_ImportModule("sys");
  if (!sys) return false;
  PyObject* modules = PyObject_GetAttrString(sys, "modules");
  Py_DECREF(sys);
  if (!modules) return false;
  if (!PyDict_Check(modules)) {
    PyErr_Format(PyExc_TypeError, "sys.modules is not a dict (got %.100s)",
                 Py_TYPE(modules)->tp_name);
    Py_DECREF(modules);
    return false;
  }
  for (int i = 0; i < kSubmoduleCount; ++i) {
    if (PyDict_SetItemString(modules, kSubmodules[i].dotted_name, subs[i]) < 0) {
      Py_DECREF(modules);
      return false;
    }
  }
  Py_DECREF(modules);
  return true;
}

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit_zavmir_native(void) {
  PyInterpreterState* interp = PyInterpreterState_Get();
  if (owner_interp && owner_interp != interp) {
    PyErr_SetString(PyExc_ImportError, "zavmir_native does not support sub-interpreters");
    return nullptr;
  }
  if (cached_parent) {
    Py_INCREF(cached_parent);
    return cached_parent;
  }

  PyObject* parent = PyModule_Create(&parent_def);
  if (!parent) return nullptr;
  if (!nb::register_module(parent) || !module::install_internal_fault_boundary()) {
    Py_DECREF(parent);
    return nullptr;
  }
  // Objects still referenced when the interpreter exits (a Connection held by a daemon thread,
  // whose frame is never unwound) are no leak of this module, yet nanobind would list every
  // one on standard error. The switch is that of this module's own nanobind domain.
  nb::set_leak_warnings(false);

  PyObject* subs[kSubmoduleCount] = {};
  bool ok = build_submodules(parent, subs);
  for (PyObject* s : subs) Py_XDECREF(s);
  if (!ok) {
    Py_DECREF(parent);
    return nullptr;
  }

  owner_interp = interp;
  cached_parent = parent;
  Py_INCREF(cached_parent);  // the cache's own reference
  return parent;
}
