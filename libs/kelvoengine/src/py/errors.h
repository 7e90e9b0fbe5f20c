#pragma once
// Python exceptions of the engine classes. Every function here raises: it sets the Python
// error and throws nanobind::python_error. Caller holds the GIL.

#include <Python.h>

#include <string>

#include "kelvoengine/error.h"
#include "support/py_error.h"

namespace kelvoengine::py {

inline constexpr const char* kClosedDatabase = "Cannot operate on a closed database.";
inline constexpr const char* kClosedCursor = "Cannot operate on a closed cursor.";

// Keeps the class SnapshotFenceError (made at registration) for the mapping below.
void set_snapshot_fence_class(PyObject* cls);

// SnapshotFence -> SnapshotFenceError; Programming -> ProgrammingError; Corrupt ->
// DatabaseError; Sql, Io -> OperationalError (classes of zavmir.errors, looked up at each
// raise). When the lookup or the construction fails: RuntimeError with the message.
[[noreturn]] void raise_engine_error(const EngineError& e);

// ProgrammingError of zavmir.errors with `message` (the class is imported once and kept; a
// failed import is an internal fault).
[[noreturn]] void raise_programming_error(const char* message);

// A Python str from engine text (malformed UTF-8 replaced). New reference, or nullptr with
// an error set.
PyObject* text_to_py(const std::string& text);

}  // namespace kelvoengine::py

namespace kelvoengine {

// The binding hook of support::value_or_raise for engine results.
[[noreturn]] inline void raise_python_error(const EngineError& e) { py::raise_engine_error(e); }

}  // namespace kelvoengine
