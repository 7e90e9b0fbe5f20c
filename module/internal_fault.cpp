#include "internal_fault.h"

#include <nanobind/nanobind.h>

#include <exception>
#include <new>

namespace nb = nanobind;

namespace module {
namespace {

constexpr const char* kFaultName = "zavmir_native.InternalFault";
constexpr const char* kNoTextMessage =
    "an uncaught fault reached the boundary between zavmir_native and the Python interpreter";

PyObject* fault_class = nullptr;  // strong reference, lives for the process

// Runs after nanobind has handled its own exception types (python_error,
// builtin_exception): everything left is an internal fault.
void translate(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (...) {
    raise_internal_fault_from_current();
  }
}

}  // namespace

bool install_internal_fault_boundary() {
  if (fault_class) return true;
  fault_class = PyErr_NewExceptionWithDoc(
      kFaultName, "An internal fault of zavmir_native (a broken invariant, not bad input).",
      PyExc_BaseException, nullptr);
  if (!fault_class) return false;
  nb::register_exception_translator(translate);
  return true;
}

void raise_internal_fault_from_current() {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const nb::builtin_exception& e) {
    // Registration code reports its own errors this way; keep their class.
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(fault_class, e.what());
  } catch (...) {
    PyErr_SetString(fault_class, kNoTextMessage);
  }
}

}  // namespace module
