#pragma once
// Registration helpers shared by the libraries' binding files: names listed in a
// submodule's __all__, and classes registered once per process.

#include <nanobind/nanobind.h>

#include "support/py_error.h"  // host_exception, which registration code also uses

namespace support {

// Appends `name` to the module's __all__, creating the list on first use.
inline void export_name(nanobind::module_& m, const char* name) {
  namespace nb = nanobind;
  if (!nb::hasattr(m, "__all__")) m.attr("__all__") = nb::list();
  nb::list all = nb::borrow<nb::list>(m.attr("__all__"));
  all.append(nb::str(name));
}

// Adds the class of C++ type T to `m` under `name` and lists it in __all__. The first call
// in a process creates the Python type and passes it to define(cls) for its members; a
// later call (the import retried after a failed first attempt) adds the type created then,
// since nanobind registers a C++ type once per process.
template <class T, class Define>
void export_class(nanobind::module_& m, const char* name, const char* doc, Define&& define) {
  namespace nb = nanobind;
  if (nb::handle existing = nb::type<T>(); existing.is_valid()) {
    m.attr(name) = existing;
  } else {
    nb::class_<T> cls(m, name, doc);
    define(cls);
  }
  export_name(m, name);
}

}  // namespace support
