#pragma once
// Floats as text without exponents: the lexer's literal text and the stored text form.

#include <string>

namespace kelvoengine::text {

// Shortest decimal that reads back as `x`, never with an exponent and without a fraction
// when integral: 2.0 -> "2", 1e20 -> "100000000000000000000", 0.1 -> "0.1".
std::string shortest_real_text(double x);
// Shortest round-trip digits, never an exponent, ".0" when integral; "0.0" for NaN,
// "Inf" / "-Inf" for the infinities.
std::string render_float_text(double x);

}  // namespace kelvoengine::text
