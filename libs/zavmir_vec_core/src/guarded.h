#pragma once
// Guarded<T>: a value behind one mutex that is poisoned when an operation unwinds with an
// exception (an internal fault or an allocation failure) while holding it; every later
// operation then fails with an internal fault instead of seeing half-updated state.

#include <exception>
#include <mutex>
#include <utility>

#include "support/fault.h"

namespace zavmir_vec_core {

inline constexpr const char* kPoisonedMessage =
    "exact-vec index poisoned: an earlier operation failed with an internal fault";

template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs f(value) under the mutex; faults if the mutex is poisoned.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) support::fault(kPoisonedMessage);
    PoisonOnUnwind poison{poisoned_, std::uncaught_exceptions()};
    return std::forward<F>(f)(value_);
  }

  bool poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  struct PoisonOnUnwind {
    bool& poisoned;
    int exceptions_at_entry;
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > exceptions_at_entry) poisoned = true;
    }
  };

  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace zavmir_vec_core
