#pragma once
// The read-model surface of the engine classes: the class IndexSnapshot and the methods
// that export, adopt, publish, persist and refresh built in-memory indexes.

#include <nanobind/nanobind.h>

#include <vector>

#include "kelvoengine/conn/read_models.h"
#include "kelvoengine/py/connection.h"
#include "kelvoengine/py/raw_conn.h"

namespace kelvoengine::py {

struct PyIndexSnapshot {
  std::vector<conn::SnapshotEntry> entries;
};

void add_connection_read_model_methods(nanobind::class_<PyConnection>& cls);
void add_raw_conn_read_model_methods(nanobind::class_<PyRawConn>& cls);
// Adds IndexSnapshot to the submodule (after RawConn).
void register_index_snapshot(nanobind::module_& m);

}  // namespace kelvoengine::py
