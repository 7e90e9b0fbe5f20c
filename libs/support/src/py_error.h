#pragma once
// Python exceptions at the binding boundary: raising a class with a message, the host
// package's exception classes, and turning a library's error value into its exception.
//
// Each library's binding defines one hook, in the namespace of its error type E:
//   [[noreturn]] void raise_python_error(const E& error);
// It sets the Python exception that the library's contract names for `error` and throws
// nanobind::python_error. value_or_raise() finds it by argument-dependent lookup.

#include <nanobind/nanobind.h>

#include <cerrno>
#include <string>
#include <type_traits>
#include <utility>

#include "support/fault.h"
#include "support/result.h"

namespace support {

// Sets `type` with `message` and throws nanobind::python_error. Caller holds the GIL.
[[noreturn]] inline void raise_py(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nanobind::python_error();
}

// Raises OSError(error_number, strerror, path); Python picks the subclass matching the
// error number (FileNotFoundError, PermissionError, ...). Caller holds the GIL.
[[noreturn]] inline void raise_os_error(int error_number, const std::string& path) {
  errno = error_number;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw nanobind::python_error();
}

// Imports `module_name` and returns its attribute `name` (an exception class of the host
// package). Failure is an internal fault with the text
// "failed to import exception {module}.{name}: {error}". Caller holds the GIL.
inline nanobind::object host_exception(const char* module_name, const char* name) {
  namespace nb = nanobind;
  try {
    nb::module_ mod = nb::module_::import_(module_name);
    return mod.attr(name);
  } catch (nb::python_error& e) {
    std::string detail = nb::str(e.value()).c_str();  // e holds (and owns) the error
    fault(std::string("failed to import exception ") + module_name + "." + name + ": " +
          detail);
  }
}

// Raises the host exception class `module_name`.`name` called with `message`.
[[noreturn]] inline void raise_host(const char* module_name, const char* name,
                                    const std::string& message) {
  namespace nb = nanobind;
  nb::object cls = host_exception(module_name, name);
  nb::object instance = cls(nb::str(message.data(), message.size()));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  throw nb::python_error();
}

// The value of `result`, or its error raised through the library's raise_python_error hook.
// Caller holds the GIL.
template <class T, class E>
T value_or_raise(Result<T, E> result) {
  if (!result.ok()) {
    raise_python_error(std::as_const(result.error()));
    fault("raise_python_error returned");
  }
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

}  // namespace support
