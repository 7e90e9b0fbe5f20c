#pragma once
// Python class Cursor: a materialised result (CursorState) and, until close(), a count of
// the database handle for further execute calls.

#include <nanobind/nanobind.h>

#include "kelvoengine/conn/cursor_state.h"
#include "kelvoengine/py/busy.h"
#include "kelvoengine/py/handle.h"

namespace kelvoengine::py {

struct PyCursor {
  PyCursor(conn::CursorState s, Handle h) : state(std::move(s)), connection(std::move(h)) {}

  conn::CursorState state;
  Handle connection;  // empty once closed
  BusyState busy;
};

void register_cursor(nanobind::module_& m);

}  // namespace kelvoengine::py
