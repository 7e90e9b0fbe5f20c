/*
 * Raises Python exceptions for engine errors, using the classes of the host module zavmir.errors,
 * a SnapshotFenceError made at registration, and RuntimeError as the last resort.
 * raise_engine_error decodes the message, picks a class from the error kind and then throws
 * nb::python_error with the Python error set. set_snapshot_fence_class must run during
 * registration; until it has run, fence errors are raised as OperationalError.
 */
#include "kelvoengine/py/errors.h"

#include <nanobind/nanobind.h>

#include "support/py_error.h"

namespace nb = nanobind;

namespace kelvoengine::py {

namespace {

// A strong reference, replaced only through set_snapshot_fence_class; programming_error_class is
// filled on first use and never released.
PyObject* snapshot_fence_class = nullptr;  // strong reference, lives for the process
PyObject* programming_error_class = nullptr;

// SnapshotFence ends up here only when no fence class was set, and Sql and Io end up here in every
// case.
const char* class_name_for(EngineError::Kind kind) {
  switch (kind) {
    case EngineError::Kind::Programming:
      return "ProgrammingError";
    case EngineError::Kind::Corrupt:
      return "DatabaseError";
    case EngineError::Kind::Sql:
    case EngineError::Kind::Io:
    case EngineError::Kind::SnapshotFence:
      break;
  }
  return "OperationalError";
}

// Raises an instance of zavmir.errors.<name>(message); false (nothing set) when the module,
// the class or the construction fails.
bool raise_host_class(const char* name, PyObject* message) {
  PyObject* module = PyImport_ImportModule("zavmir.errors");
  if (!module) return false;
  PyObject* cls = PyObject_GetAttrString(module, name);
  Py_DECREF(module);
  if (!cls) return false;
  PyObject* instance = PyObject_CallOneArg(cls, message);
  Py_DECREF(cls);
  if (!instance) return false;
  // The instance is raised as built, so its type and its attributes come from the host
  // constructor.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
  Py_DECREF(instance);
  return true;
}

}  // namespace

void set_snapshot_fence_class(PyObject* cls) {
  // The new reference is taken before the old one is dropped, so passing the class already held
  // does not free it.
  Py_XINCREF(cls);
  Py_XDECREF(snapshot_fence_class);
  snapshot_fence_class = cls;
}

PyObject* text_to_py(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void raise_engine_error(const EngineError& e) {
  const std::string text = e.display();
  PyObject* message = text_to_py(text);
  if (!message) throw nb::python_error();
  if (e.kind == EngineError::Kind::SnapshotFence && snapshot_fence_class) {
    PyErr_SetObject(snapshot_fence_class, message);
  } else if (!raise_host_class(class_name_for(e.kind), message)) {
    // The failed lookup left its own error set; clearing it lets the RuntimeError carry the engine
    // message.
    PyErr_Clear();
    PyErr_SetObject(PyExc_RuntimeError, message);
  }
  Py_DECREF(message);
  throw nb::python_error();
}

void raise_programming_error(const char* message) {
  if (!programming_error_class) {
    programming_error_class =
        support::host_exception("zavmir.errors", "ProgrammingError").release().ptr();
  }
  PyErr_SetString(programming_error_class, message);
  throw nb::python_error();
}

}  // namespace kelvoengine::py
