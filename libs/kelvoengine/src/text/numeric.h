#pragma once
// Strict text-to-number conversions shared by affinity coercion, comparison and binding.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvoengine::numeric {

// Optional "+" or "-" then one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view text);

// Optional sign, then digits with an optional fraction (at least one digit overall) and an
// optional exponent, or one of the words inf, infinity, nan in any letter case. No spaces.
// Magnitudes beyond the double range give infinity; tiny ones give zero.
std::optional<double> parse_f64(std::string_view text);

// `x` truncated toward zero into 64 bits, saturating at the limits; NaN gives 0.
std::int64_t saturating_i64(double x);

}  // namespace kelvoengine::numeric
