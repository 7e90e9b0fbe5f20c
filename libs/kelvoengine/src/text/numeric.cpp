/*
 * Strict parsers from text to 64-bit integers and doubles, plus a saturating double-to-integer
 * conversion. Both parsers check the whole grammar by hand before calling std::from_chars, so
 * padding, hex forms and stray characters give nullopt instead of being partly consumed. parse_f64
 * turns range errors into infinity or zero using digit positions noted while checking.
 */
#include "kelvoengine/text/numeric.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "kelvoengine/text/ascii.h"

namespace kelvoengine::numeric {

std::optional<std::int64_t> parse_i64(std::string_view text) {
  // from_chars takes a leading "-" but not "+".
  std::size_t first_digit = 0;
  // A '+' is dropped because from_chars would reject it; a '-' stays in the text and only moves
  // where the digits must start.
  if (!text.empty() && text[0] == '+')
    text.remove_prefix(1);
  else if (!text.empty() && text[0] == '-')
    first_digit = 1;
  if (text.size() <= first_digit) return std::nullopt;
  for (std::size_t i = first_digit; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Values beyond int64 make from_chars report out of range, so "9223372036854775808" gives
  // nullopt while "-9223372036854775808" fits.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // The sign was stripped first, so "-Infinity" matches here and is negated; NaN ignores the sign.
  const std::string upper = text::ascii_upper(body);
  if (upper == "INF" || upper == "INFINITY")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (upper == "NAN") return std::numeric_limits<double>::quiet_NaN();

  // Validate the decimal grammar and note the decimal magnitude for out-of-range results.
  std::size_t i = 0, n = body.size();
  std::size_t int_digits = 0, frac_digits = 0;
  long first_nonzero_int = -1, leading_frac_zeros = 0;
  bool frac_nonzero = false;
  while (i < n && body[i] >= '0' && body[i] <= '9') {
    if (body[i] != '0' && first_nonzero_int < 0) first_nonzero_int = static_cast<long>(int_digits);
    ++int_digits, ++i;
  }
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && body[i] >= '0' && body[i] <= '9') {
      if (body[i] != '0') frac_nonzero = true;
      if (!frac_nonzero) ++leading_frac_zeros;
      ++frac_digits, ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exponent = 0;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    if (i >= n) return std::nullopt;
    while (i < n && body[i] >= '0' && body[i] <= '9') {
      // The exponent stops growing once it passes 100000, so a very long exponent cannot overflow
      // long; such values are already far outside the double range.
      if (exponent < 100000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  double v = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + n, v);
  if (ec == std::errc::result_out_of_range) {
    // Decimal exponent of the leading significant digit decides overflow or underflow.
    long magnitude = first_nonzero_int >= 0
                         ? static_cast<long>(int_digits) - first_nonzero_int + exponent
                         : -leading_frac_zeros + exponent;
    // Example: "1e400" has first_nonzero_int 0 and int_digits 1, so magnitude is 1-0+400 = 401 and
    // the result is infinity; "1e-400" gives 1-0-400 = -399 and so zero.
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + n) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  // 9223372036854775808.0 is 2^63 exactly; anything at or above it exceeds the int64 maximum,
  // anything below -2^63 falls under the minimum, and -2^63 itself converts exactly.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace kelvoengine::numeric
