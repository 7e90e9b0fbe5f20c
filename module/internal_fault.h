#pragma once
// The internal-fault exception: the one Python class (derived from BaseException) into
// which any internal fault of any entry point is turned at the module boundary.

#include <Python.h>

namespace module {

// Creates the class on first call and installs the boundary translator for every bound
// callable. Returns false with a Python exception set on failure. Caller holds the GIL.
bool install_internal_fault_boundary();

// Sets the internal-fault exception for the C++ exception being handled (call inside a
// catch block). Caller holds the GIL.
void raise_internal_fault_from_current();

}  // namespace module
