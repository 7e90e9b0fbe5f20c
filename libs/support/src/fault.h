#pragma once
// Internal faults: a broken invariant inside a library. Unlike errors (which are values),
// a fault is thrown; the module boundary turns it into the internal-fault exception so
// that nothing unwinds into the interpreter.

#include <exception>
#include <string>
#include <utility>

namespace support {

class Fault : public std::exception {
 public:
  explicit Fault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] inline void fault(std::string message) { throw Fault(std::move(message)); }

// Checks an invariant in every build type; a violation is an internal fault.
inline void require(bool condition, const char* message) {
  if (!condition) fault(message);
}

}  // namespace support
