#pragma once
// Binding helpers shared by the libraries' registration files (the only files that see
// nanobind).

#include <nanobind/nanobind.h>

namespace support {

// Appends `name` to the module's __all__, creating the list on first use.
inline void export_name(nanobind::module_& m, const char* name) {
  namespace nb = nanobind;
  if (!nb::hasattr(m, "__all__")) m.attr("__all__") = nb::list();
  nb::list all = nb::borrow<nb::list>(m.attr("__all__"));
  all.append(nb::str(name));
}

}  // namespace support

#include <string>

#include "support/fault.h"

namespace support {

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

}  // namespace support
