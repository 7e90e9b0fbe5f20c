#pragma once
// The row_factory property shared by Connection and RawConn: stored, never consulted.
// Setting it counts as changing the object; deleting it raises AttributeError.

#include <nanobind/nanobind.h>

#include "kelvoengine/py/busy.h"

namespace kelvoengine::py {

template <class T>
void add_row_factory_property(nanobind::class_<T>& cls, const char* class_name) {
  namespace nb = nanobind;
  nb::object fget = nb::cpp_function([](T& self) { return self.row_factory; });
  nb::object fset = nb::cpp_function(
      [class_name](T& self, nb::object value) {
        ExclusiveUse use(self.busy, class_name);
        self.row_factory = std::move(value);
      },
      nb::arg("self"), nb::arg("value").none());
  nb::object fdel =
      nb::cpp_function([](T&) { throw nb::attribute_error("can't delete attribute"); });
  nb::object property = nb::module_::import_("builtins").attr("property");
  cls.attr("row_factory") =
      property(fget, fset, fdel, "Stored for sqlite3 compatibility; rows are always Row objects.");
}

}  // namespace kelvoengine::py
