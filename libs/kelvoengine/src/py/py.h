#pragma once
// Python surface of kelvoengine: adds its members to the given submodule.

#include <nanobind/nanobind.h>

namespace kelvoengine::py {

// Adds every member (and its name in __all__) to `m`. Reports failure by throwing
// nanobind::python_error (Python exception set) or support::Fault; called once at import.
void register_module(nanobind::module_& m);

}  // namespace kelvoengine::py
