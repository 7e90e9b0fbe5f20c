/*
 * Three-valued truth for SQL predicates: truth_of lifts a bool, and negate swaps True and False
 * while Null stays Null.
 */
#pragma once
// Three-valued logic.

#include <cstdint>

namespace kelvoengine::eval {

enum class Truth : std::uint8_t { False, True, Null };

inline Truth truth_of(bool b) { return b ? Truth::True : Truth::False; }
inline Truth negate(Truth t) {
  return t == Truth::Null ? Truth::Null : (t == Truth::True ? Truth::False : Truth::True);
}

}  // namespace kelvoengine::eval
