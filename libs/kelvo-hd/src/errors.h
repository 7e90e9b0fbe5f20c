#pragma once
// HvError: the one error type of the hypervector library. Each variant has a fixed display
// text that reaches Python users unchanged (as ValueError).

#include <cstdint>
#include <string>

#include "support/result.h"

namespace kelvo_hd {

class HvError {
 public:
  enum class Kind {
    LengthMismatch,      // "length mismatch: expected {expected}, got {got}"
    OperandsDiffer,      // "operands differ in length: {a} vs {b}"
    NonFinite,           // "input contains a non-finite value"
    UnknownRole,         // "unknown role {role:quoted}"
    MissingRoleCodebook  // "no role codebook for dimension {d}"
  };

  static HvError length_mismatch(uint64_t expected, uint64_t got);
  static HvError operands_differ(uint64_t a, uint64_t b);
  static HvError non_finite();
  static HvError unknown_role(std::string role);
  static HvError missing_role_codebook(uint64_t dimension);

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  HvError(Kind kind, uint64_t first, uint64_t second, std::string role)
      : kind_(kind), first_(first), second_(second), role_(std::move(role)) {}

  Kind kind_;
  uint64_t first_;
  uint64_t second_;
  std::string role_;
};

template <class T>
using HvResult = support::Result<T, HvError>;

}  // namespace kelvo_hd
