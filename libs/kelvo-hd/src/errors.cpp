/*
 * Builds HvError values through named factories and renders the display text of each kind.
 * Factories set any of first_, second_ and role_ that their kind does not use to 0 or empty, and
 * display reads only the fields that belong to the kind.
 */
#include "kelvo_hd/errors.h"

#include <cstdio>

#include "support/debug_quote.h"

namespace kelvo_hd {

HvError HvError::length_mismatch(uint64_t expected, uint64_t got) {
  return HvError(Kind::LengthMismatch, expected, got, {});
}
HvError HvError::operands_differ(uint64_t a, uint64_t b) {
  return HvError(Kind::OperandsDiffer, a, b, {});
}
HvError HvError::non_finite() { return HvError(Kind::NonFinite, 0, 0, {}); }
// The role text is moved in; this is the only kind that carries text.
HvError HvError::unknown_role(std::string role) {
  return HvError(Kind::UnknownRole, 0, 0, std::move(role));
}
HvError HvError::missing_role_codebook(uint64_t dimension) {
  return HvError(Kind::MissingRoleCodebook, dimension, 0, {});
}

std::string HvError::display() const {
  switch (kind_) {
    case Kind::LengthMismatch:
      return "length mismatch: expected " + std::to_string(first_) + ", got " +
             std::to_string(second_);
    case Kind::OperandsDiffer:
      return "operands differ in length: " + std::to_string(first_) + " vs " +
             std::to_string(second_);
    case Kind::NonFinite:
      return "input contains a non-finite value";
    case Kind::UnknownRole:
      return "unknown role " + support::debug_quote(role_);
    case Kind::MissingRoleCodebook:
      return "no role codebook for dimension " + std::to_string(first_);
  }
  // Reached only when kind_ holds a value outside the five enumerators, since every listed case
  // returns.
  return "unknown hypervector error";
}

}  // namespace kelvo_hd
