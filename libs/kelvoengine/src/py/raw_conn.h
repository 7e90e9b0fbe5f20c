#pragma once
// Python class RawConn: an auto-commit adapter over a database handle with its own
// read-only gate (the query-only flag), answered before the engine sees the statement.

#include <nanobind/nanobind.h>

#include "kelvoengine/py/busy.h"
#include "kelvoengine/py/handle.h"

namespace kelvoengine::py {

struct PyRawConn {
  PyRawConn(Handle h, bool read_only) : connection(std::move(h)), query_only(read_only) {}

  Handle connection;  // empty once closed
  nanobind::object row_factory = nanobind::none();
  bool query_only;
  BusyState busy;
};

void register_raw_conn(nanobind::module_& m);

}  // namespace kelvoengine::py
