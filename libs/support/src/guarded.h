#pragma once
// Guarded<T>: a value behind one mutex that is poisoned when an operation unwinds with an
// exception (an internal fault or an allocation failure) while holding it; every later
// operation then reports the poisoning instead of seeing half-updated state.

#include <exception>
#include <mutex>
#include <utility>

#include "support/fault.h"

namespace support {

template <class T>
class Guarded {
 public:
  // Reports an operation on a poisoned value; it must throw (what it throws is the owner's
  // choice: an internal fault, or the error its callers are promised).
  using PoisonedReporter = void (*)();

  Guarded(T value, PoisonedReporter report_poisoned)
      : report_poisoned_(report_poisoned), value_(std::move(value)) {}

  // Runs f(value) under the mutex and returns its result. Throws through report_poisoned
  // when an earlier call unwound while holding the mutex; a call that unwinds poisons it.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) {
      report_poisoned_();
      fault("poisoned-value reporter returned");
    }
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

  const PoisonedReporter report_poisoned_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace support
