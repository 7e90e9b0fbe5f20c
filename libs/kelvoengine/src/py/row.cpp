/*
 * Exposes fetched result rows with the surface of sqlite3.Row: positional and by-name indexing,
 * keys, iteration, equality, hashing and repr. Values stay as engine Values inside the row and are
 * converted by value_to_py on each access, so each index operation or iteration builds new Python
 * objects. Each row reads its names through a pointer to a column list, and rows holding the same
 * pointer compare their names without a content check.
 */
#include "kelvoengine/py/row.h"

#include <nanobind/stl/string.h>

#include <string>

#include "kelvoengine/py/values.h"
#include "support/py_export.h"

namespace nb = nanobind;

namespace kelvoengine::py {

namespace {

// value_to_py returns a new reference or nullptr with an error set; the latter becomes a thrown
// python_error.
nb::object value_object(const conn::Value& v) {
  PyObject* obj = value_to_py(v);
  if (!obj) throw nb::python_error();
  return nb::steal(obj);
}

nb::tuple values_tuple(const PyRow& self) {
  const auto& values = self.row.values;
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
  if (!t) throw nb::python_error();
  // The tuple is owned before it is filled, so a conversion that throws partway frees it along
  // with the items already stored.
  nb::tuple out = nb::steal<nb::tuple>(t);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // PyTuple_SET_ITEM steals the reference, which is why the object is released rather than
    // copied in.
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), value_object(values[i]).release().ptr());
  }
  return out;
}

// Integers and objects with __index__ pick a position, including bool (True is 1). A negative
// index counts from the end: with 3 values, -1 becomes 2, and -4 becomes -1 and raises IndexError.
// An index too large for long long also raises IndexError rather than OverflowError. A str key is
// matched exactly against column names and the first match wins, so with duplicate names the
// earlier column is returned. An unknown name raises KeyError carrying the key object.
nb::object get_item(const PyRow& self, nb::handle key) {
  const auto& values = self.row.values;
  const auto n = static_cast<long long>(values.size());
  if (PyLong_Check(key.ptr()) || PyIndex_Check(key.ptr())) {
    nb::object index = nb::steal(PyNumber_Index(key.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow == 0 && i < 0) i += n;
    if (overflow != 0 || i < 0 || i >= n) throw nb::index_error("row index out of range");
    return value_object(values[static_cast<std::size_t>(i)]);
  }
  if (PyUnicode_Check(key.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (!data) throw nb::python_error();
    const std::string_view name(data, static_cast<std::size_t>(size));
    const auto& columns = *self.row.columns;
    // The loop stops at the shorter of names and values, so a name without a value is never
    // indexed.
    for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
      if (columns[i] == name) return value_object(values[i]);
    }
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
  }
  throw nb::type_error("row index must be an int or a column name");
}

bool rows_equal(const PyRow& a, const PyRow& b) {
  // The pointer comparison skips the name check for rows that share one column list; otherwise the
  // names are compared by content.
  return (a.row.columns == b.row.columns || *a.row.columns == *b.row.columns) &&
         a.row.values == b.row.values;
}

}  // namespace

void register_row(nb::module_& m) {
  constexpr const char* kDoc =
      "A sqlite3.Row-compatible result row: dict-like (by name) AND positional.";
  support::export_class<PyRow>(m, "Row", kDoc, [](nb::class_<PyRow>& cls) {
    cls.def(
           "keys",
           [](const PyRow& self) {
             nb::list out;
             for (const auto& name : *self.row.columns)
               out.append(nb::str(name.data(), name.size()));
             return out;
           },
           "The column names in order (sqlite3.Row.keys()).")
        .def("__len__", [](const PyRow& self) { return self.row.values.size(); })
        .def("__getitem__", &get_item, nb::arg("key").none())
        .def("__iter__", [](const PyRow& self) { return nb::iter(values_tuple(self)); })
        .def(
            "__eq__",
            [](const PyRow& self, nb::handle other) -> nb::object {
              // Returning NotImplemented lets Python try the other operand's comparison before
              // falling back to identity.
              if (!nb::isinstance<PyRow>(other)) return nb::borrow(Py_NotImplemented);
              return nb::bool_(rows_equal(self, nb::cast<const PyRow&>(other)));
            },
            nb::arg("other").none())
        .def(
            "__ne__",
            [](const PyRow& self, nb::handle other) -> nb::object {
              if (!nb::isinstance<PyRow>(other)) return nb::borrow(Py_NotImplemented);
              return nb::bool_(!rows_equal(self, nb::cast<const PyRow&>(other)));
            },
            nb::arg("other").none())
        .def("__hash__",
             [](const PyRow& self) {
               nb::list names;
               for (const auto& name : *self.row.columns)
                 names.append(nb::str(name.data(), name.size()));
               // The hash covers the names and the converted values, the same parts __eq__
               // compares, so equal rows hash equal.
               return nb::hash(nb::make_tuple(nb::tuple(names), values_tuple(self)));
             })
        .def("__repr__", [](const PyRow& self) {
          std::string out = "<Row ";
          nb::tuple values = values_tuple(self);
          // Only the values are shown; the column names are left out of the repr.
          out += nb::repr(values).c_str();
          out += ">";
          return out;
        });
  });
}

}  // namespace kelvoengine::py
