#pragma once
// Conversion between Python objects and engine values. Caller holds the GIL. Python
// errors raised while converting propagate as nanobind::python_error.

#include <Python.h>

#include <optional>
#include <vector>

#include "kelvoengine/conn/connection.h"

namespace kelvoengine::py {

using conn::NamedParams;
using conn::Params;
using conn::Value;

// The first rule that applies: None; exactly bool; float (and subclasses); the integer
// protocol within 64 bits; anything with a float conversion (and wider ints); str; bytes
// (and subclasses); datetime.datetime (isoformat(" ")); datetime.date (isoformat());
// otherwise RuntimeError "unsupported bind parameter type: {type name}".
Value py_to_value(PyObject* obj);

// Null -> None, Integer -> int, Real -> float, Text -> str, Blob -> bytes. New reference.
PyObject* value_to_py(const Value& value);

struct StatementParams {
  Params positional;
  std::optional<NamedParams> named;
};

// None: no parameters; a dict: named (keys must be str); anything else is iterated into
// positional values.
StatementParams convert_params(PyObject* params);

// Every element iterated as one positional row (a dict yields its keys); all rows are
// converted before anything runs.
std::vector<Params> convert_param_rows(PyObject* seq_of_params);

}  // namespace kelvoengine::py
