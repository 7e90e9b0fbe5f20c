#pragma once
// VecError: the error value of the vector index. The binding layer maps the kind to the
// Python exception class (ValueError, RuntimeError, OSError) with the message unchanged.

#include <string>
#include <utility>

namespace zavmir_vec_core {

struct VecError {
  enum class Kind {
    Value,    // shape, count and capacity problems
    Runtime,  // missing or wrongly flagged labels, every load failure
    Os,       // a failed system call while saving; `os_errno` and `path` say which
  };

  Kind kind;
  std::string message;
  int os_errno = 0;
  std::string path;

  static VecError value(std::string message) { return {Kind::Value, std::move(message), 0, {}}; }
  static VecError runtime(std::string message) {
    return {Kind::Runtime, std::move(message), 0, {}};
  }
  static VecError os(int err, std::string what, std::string path) {
    return {Kind::Os, std::move(what), err, std::move(path)};
  }
};

}  // namespace zavmir_vec_core
