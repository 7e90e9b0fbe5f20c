/*
 * Converts values between Python and the engine and turns statement parameters into positional
 * lists or named maps. py_to_value tries its rules in a fixed order (None, bool, float, integer
 * protocol, __float__, str, bytes, datetime, date) and raises for anything else. The parameter
 * converters report failure by throwing nb::python_error. value_to_py instead returns nullptr with
 * an error set. All of these call the Python C API and may run arbitrary Python code, so the GIL
 * must be held.
 */
#include "kelvoengine/py/values.h"

#include <nanobind/nanobind.h>

#include <string>

#include "kelvoengine/py/errors.h"

namespace nb = nanobind;

namespace kelvoengine::py {

namespace {

[[noreturn]] void raise_current() { throw nb::python_error(); }

// A new reference or a raised error.
nb::object checked(PyObject* obj) {
  if (!obj) raise_current();
  return nb::steal(obj);
}

std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) raise_current();
  return std::string(data, static_cast<std::size_t>(size));
}

// Integer rule: the value when `obj` converts through the integer protocol to 64 bits;
// nullopt for an integer outside the range.
std::optional<std::int64_t> as_int64(PyObject* obj) {
  // PyNumber_Index turns int subclasses and any object with __index__ into an exact int before the
  // range test.
  nb::object index = checked(PyNumber_Index(obj));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // Overflow is tested before the error check because an out-of-range value also returns -1 but
  // sets no error. For example, 2**63 sets overflow to 1 and yields nullopt.
  if (overflow != 0) return std::nullopt;
  if (v == -1 && PyErr_Occurred()) raise_current();
  return static_cast<std::int64_t>(v);
}

// True when the type defines __float__ in its number slots; decimal.Decimal is one such type.
bool has_float_method(PyObject* obj) {
  PyNumberMethods* nm = Py_TYPE(obj)->tp_as_number;
  return nm && nm->nb_float;
}

Value iso_text(PyObject* obj, const char* separator) {
  // datetime.isoformat receives the separator, so a datetime renders with a space rather than 'T'
  // between date and time. date.isoformat is called with no argument.
  nb::object text = separator ? checked(PyObject_CallMethod(obj, "isoformat", "s", separator))
                              : checked(PyObject_CallMethod(obj, "isoformat", nullptr));
  // isoformat can be overridden in a subclass, so its result is checked to be a str before it is
  // read as UTF-8.
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_SetString(PyExc_TypeError, "isoformat() did not return a str");
    raise_current();
  }
  return Value::text(utf8_of(text.ptr()));
}

// Rules 8 to 10: datetime, date, or unsupported.
Value convert_other(PyObject* obj) {
  nb::object datetime = checked(PyImport_ImportModule("datetime"));
  nb::object datetime_cls = checked(PyObject_GetAttrString(datetime.ptr(), "datetime"));
  // datetime is tested before date because datetime subclasses date; in the other order a datetime
  // would lose its time.
  int is = PyObject_IsInstance(obj, datetime_cls.ptr());
  if (is < 0) raise_current();
  if (is) return iso_text(obj, " ");
  nb::object date_cls = checked(PyObject_GetAttrString(datetime.ptr(), "date"));
  is = PyObject_IsInstance(obj, date_cls.ptr());
  if (is < 0) raise_current();
  if (is) return iso_text(obj, nullptr);
  // The message uses the type's __name__; a list argument, for example, gives "unsupported bind
  // parameter type: list".
  nb::object name =
      checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  nb::object text = checked(PyObject_Str(name.ptr()));
  const std::string message = "unsupported bind parameter type: " + utf8_of(text.ptr());
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  // raise_current never returns, so no Value is needed after it.
  raise_current();
}

Params iterate_values(PyObject* iterable) {
  nb::object it = checked(PyObject_GetIter(iterable));
  Params out;
  // PyIter_Next returns null both at the end and on error, and the check after the loop tells the
  // two apart.
  while (PyObject* item = PyIter_Next(it.ptr())) {
    // Owning the item releases it even when its conversion throws.
    nb::object owned = nb::steal(item);
    out.push_back(py_to_value(item));
  }
  if (PyErr_Occurred()) raise_current();
  return out;
}

}  // namespace

Value py_to_value(PyObject* obj) {
  if (obj == Py_None) return Value::null();
  // The exact type check suffices because bool cannot be subclassed; True and False are stored as
  // the integers 1 and 0.
  if (Py_TYPE(obj) == &PyBool_Type) return Value::integer(obj == Py_True ? 1 : 0);
  if (PyFloat_Check(obj)) {
    const double d = PyFloat_AsDouble(obj);
    // -1.0 is a legal value, so only a set error marks failure.
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    return Value::real(d);
  }
  // This covers int subclasses and any other object with __index__; a value outside 64 bits raises
  // OverflowError.
  const bool is_int = PyLong_Check(obj) || PyIndex_Check(obj);
  if (is_int) {
    if (auto v = as_int64(obj)) return Value::integer(*v);
    // Stored as a rounded or saturated number it would silently change the caller's value.
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
    raise_current();
  }
  // Reached only by objects with no __index__ whose type defines __float__; their value is stored
  // as REAL.
  if (has_float_method(obj)) {
    const double d = PyFloat_AsDouble(obj);  // __float__ objects
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    return Value::real(d);
  }
  if (PyUnicode_Check(obj)) return Value::text(utf8_of(obj));
  // Only bytes and its subclasses are taken here; bytearray and memoryview go on to the
  // unsupported-type error.
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    return Value::blob(kelvobrain::codec::Bytes(data, data + PyBytes_GET_SIZE(obj)));
  }
  return convert_other(obj);
}

// Each branch returns a new reference; nullptr with an error set comes only when the Python object
// cannot be made.
PyObject* value_to_py(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      Py_RETURN_NONE;
    case Value::Kind::Integer:
      return PyLong_FromLongLong(value.as_integer());
    case Value::Kind::Real:
      return PyFloat_FromDouble(value.as_real());
    case Value::Kind::Text:
      // Malformed UTF-8 in stored text becomes replacement characters rather than raising.
      return text_to_py(value.as_text());
    case Value::Kind::Blob: {
      const auto& b = value.as_blob();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                       static_cast<Py_ssize_t>(b.size()));
    }
  }
  // Reached only for a kind outside the listed enumerators, and yields None.
  Py_RETURN_NONE;
}

StatementParams convert_params(PyObject* params) {
  StatementParams out;
  // A missing argument and None both give no parameters. A dict, subclasses included, gives named
  // parameters, and any other iterable gives positional ones in iteration order.
  if (params == nullptr || params == Py_None) return out;
  if (PyDict_Check(params)) {
    NamedParams named;
    // A snapshot of the items: converting a value may run Python code that changes the dict.
    nb::object items = checked(PyDict_Items(params));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      // Keys are checked one at a time, so a non-str key raises TypeError even after earlier
      // values were converted.
      if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "named parameter keys must be str");
        raise_current();
      }
      std::string name = utf8_of(key);
      named.insert_or_assign(std::move(name), py_to_value(PyTuple_GET_ITEM(pair, 1)));
    }
    out.named = std::move(named);
    return out;
  }
  out.positional = iterate_values(params);
  return out;
}

// Every element of the outer iterable is iterated as positional values, so the row ('a', 2) gives
// two parameters. A failure in any row raises before the engine is called.
std::vector<Params> convert_param_rows(PyObject* seq_of_params) {
  nb::object it = checked(PyObject_GetIter(seq_of_params));
  std::vector<Params> rows;
  while (PyObject* item = PyIter_Next(it.ptr())) {
    nb::object owned = nb::steal(item);
    rows.push_back(iterate_values(item));
  }
  if (PyErr_Occurred()) raise_current();
  return rows;
}

}  // namespace kelvoengine::py
