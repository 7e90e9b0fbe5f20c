#pragma once
// Integer arguments: the one conversion of a Python integer (an int, or an object with
// __index__) to a C++ integer in a range, with messages that name the argument.

#include <nanobind/nanobind.h>

#include <concepts>
#include <limits>
#include <string>
#include <utility>

#include "support/py_error.h"

namespace support {

// Where an argument came from: "{fn}() argument '{name}'", or "{name}" alone when fn is
// null, followed by " item {item}" for an element of a sequence. Formatted only for errors.
struct ArgName {
  const char* fn;
  const char* name;
  Py_ssize_t item = -1;

  std::string text() const {
    std::string t = fn ? std::string(fn) + "() argument '" + name + "'" : std::string(name);
    if (item >= 0) t += " item " + std::to_string(item);
    return t;
  }
};

namespace detail {

[[noreturn]] inline void raise_out_of_range(PyObject* index, const ArgName& where, bool below,
                                            bool min_is_zero) {
  PyObject* text = PyObject_Str(index);
  if (!text) throw nanobind::python_error();
  nanobind::str value = nanobind::steal<nanobind::str>(text);
  std::string message = where.text();
  if (!below) {
    message += " is too large: ";
  } else if (min_is_zero) {
    message += " must be non-negative, got ";
  } else {
    message += " is too small: ";
  }
  raise_py(PyExc_OverflowError, message + value.c_str());
}

// int_arg beyond its fast path: objects with __index__, big ints and every error.
template <std::integral T>
[[gnu::noinline]] T int_arg_slow(nanobind::handle arg, const ArgName& where, T min, T max) {
  namespace nb = nanobind;
  PyObject* index = arg.ptr();
  nb::object owned;
  if (!PyLong_Check(index)) {
    index = PyNumber_Index(arg.ptr());
    if (!index) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
      raise_py(PyExc_TypeError,
               where.text() +
                   (min == 0 ? " must be a non-negative int, not " : " must be an int, not ") +
                   Py_TYPE(arg.ptr())->tp_name);
    }
    owned = nb::steal(index);
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (v == -1 && overflow == 0 && PyErr_Occurred()) throw nb::python_error();
  if (overflow == 0) {
    if (std::cmp_less(v, min)) raise_out_of_range(index, where, true, min == 0);
    if (std::cmp_greater(v, max)) raise_out_of_range(index, where, false, min == 0);
    return static_cast<T>(v);
  }
  if (overflow < 0) raise_out_of_range(index, where, true, min == 0);
  if constexpr (std::unsigned_integral<T> && sizeof(T) >= sizeof(long long)) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(index);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
      PyErr_Clear();
    } else if (u <= max) {
      return static_cast<T>(u);
    }
  }
  raise_out_of_range(index, where, false, min == 0);
}

}  // namespace detail

// The value of an exact int held in a single digit (magnitude below 2**30), read from the
// object without a call; false for larger ints, which take the general conversion.
inline bool compact_int_value(PyObject* exact_int, long long& value) {
#if PY_VERSION_HEX >= 0x030C0000
  auto* o = reinterpret_cast<PyLongObject*>(exact_int);
  if (!PyUnstable_Long_IsCompact(o)) return false;
  value = PyUnstable_Long_CompactValue(o);
  return true;
#else
  const Py_ssize_t size = Py_SIZE(exact_int);
  if (size < -1 || size > 1) return false;
  value =
      size == 0
          ? 0
          : size * static_cast<long long>(reinterpret_cast<PyLongObject*>(exact_int)->ob_digit[0]);
  return true;
#endif
}

// The integer value of `arg` as T, within [min, max]. Anything that is not an integer
// raises TypeError "{where} must be an int, not {type}" ("a non-negative int" when min is
// 0); a value out of range raises OverflowError "{where} must be non-negative, got {value}"
// (below a min of 0), "{where} is too small: {value}" or "{where} is too large: {value}".
// Errors raised by __index__ itself propagate unchanged. Caller holds the GIL.
template <std::integral T>
inline T int_arg(nanobind::handle arg, const ArgName& where, T min = std::numeric_limits<T>::min(),
                 T max = std::numeric_limits<T>::max()) {
  PyObject* o = arg.ptr();
  if (PyLong_CheckExact(o)) [[likely]] {  // an exact int in range: no error
    long long v = 0;
    int overflow = 0;
    if (!compact_int_value(o, v)) v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0 && !std::cmp_less(v, min) && !std::cmp_greater(v, max)) {
      return static_cast<T>(v);
    }
  }
  return detail::int_arg_slow<T>(arg, where, min, max);
}

}  // namespace support
