#pragma once
// Native work with the GIL released: the one way every binding lets other Python threads
// run during a long call.

#include <Python.h>
#include <cxxabi.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace support {
namespace detail {

// Takes the GIL back for `saved`. While the interpreter finalizes, CPython ends a daemon
// thread that asks for the GIL with pthread_exit; its forced unwind would run into frames
// that must not unwind (nanobind's noexcept dispatch, destructors) and abort the process.
// Such a thread holds nothing at this point, so it is parked here for good instead, as
// newer interpreters do themselves; the process exits normally around it.
inline void take_gil_back(PyThreadState* saved) {
  try {
    PyEval_RestoreThread(saved);
  } catch (abi::__forced_unwind&) {
    for (;;) pause();
  }
}

}  // namespace detail

// Runs work() with the GIL released and returns its result once the GIL is held again; an
// exception thrown by work() is rethrown after the GIL is taken back. work() must not touch
// any Python object. Caller holds the GIL.
template <class F>
auto without_gil(F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "without_gil returns values, not references");
  std::exception_ptr failure;
  PyThreadState* saved = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    detail::take_gil_back(saved);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    try {
      result.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
    detail::take_gil_back(saved);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace support
