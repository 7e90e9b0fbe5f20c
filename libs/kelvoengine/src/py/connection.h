#pragma once
// Python class Connection: one holder of a database handle (from open, open_read_only or
// share), or nothing once closed.

#include <nanobind/nanobind.h>

#include "kelvoengine/py/busy.h"
#include "kelvoengine/py/handle.h"

namespace kelvoengine::py {

struct PyConnection {
  explicit PyConnection(Handle h) : inner(std::move(h)) {}

  Handle inner;  // empty once closed
  nanobind::object row_factory = nanobind::none();
  BusyState busy;
};

void register_connection(nanobind::module_& m);

}  // namespace kelvoengine::py
