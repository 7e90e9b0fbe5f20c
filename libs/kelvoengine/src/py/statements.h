#pragma once
// The two statement paths shared by Connection, Cursor and RawConn: parameters converted
// with the GIL held, then the engine call with the GIL released under the database mutex.
// Engine errors are raised mapped (errors.h).

#include <Python.h>

#include <string>

#include "kelvoengine/conn/cursor_state.h"
#include "kelvoengine/py/handle.h"

namespace kelvoengine::py {

conn::CursorState run_execute(const Handle& handle, const std::string& sql, PyObject* params);
conn::CursorState run_executemany(const Handle& handle, const std::string& sql,
                                  PyObject* seq_of_params);

}  // namespace kelvoengine::py
