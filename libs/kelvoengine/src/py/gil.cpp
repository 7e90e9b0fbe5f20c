/*
 * Takes the GIL back when a GilRelease scope ends, except during interpreter finalization, where
 * the thread sleeps forever.
 */
#include "kelvoengine/py/gil.h"

#include <chrono>
#include <thread>

namespace kelvoengine::py {

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

GilRelease::~GilRelease() {
  if (interpreter_finalizing()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(state_);
}

}  // namespace kelvoengine::py
