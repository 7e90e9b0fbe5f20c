#pragma once
// Python class Row: one fetched result row (its values and the result's shared column-name
// list). Values become Python objects only when indexed or iterated.

#include <nanobind/nanobind.h>

#include "kelvoengine/conn/cursor_state.h"

namespace kelvoengine::py {

struct PyRow {
  conn::Row row;
};

void register_row(nanobind::module_& m);

}  // namespace kelvoengine::py
