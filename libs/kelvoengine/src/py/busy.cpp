/*
 * Implements the busy guards' entry checks. Each check runs before the state changes, so a refused
 * entry throws from the constructor and leaves the counts untouched. No destructor then runs to
 * undo them.
 */
#include "kelvoengine/py/busy.h"

#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;

namespace kelvoengine::py {

namespace {

[[noreturn]] void raise_busy(const char* class_name) {
  const std::string message =
      std::string(class_name) + " is in use by another thread; use one object per thread";
  throw nb::builtin_exception(nb::exception_type::runtime_error, message.c_str());
}

}  // namespace

ExclusiveUse::ExclusiveUse(BusyState& state, const char* class_name) : state_(state) {
  // A changing method is refused when any reader is inside, while readers are refused only by a
  // writer.
  if (state.writer || state.readers > 0) raise_busy(class_name);
  state.writer = true;
}

SharedUse::SharedUse(BusyState& state, const char* class_name) : state_(state) {
  if (state.writer) raise_busy(class_name);
  ++state.readers;
}

}  // namespace kelvoengine::py
