#include "kelvoengine/eval/equal_values.h"

#include <cmath>
#include <limits>
#include <string>

#include "kelvoengine/text/float_text.h"
#include "kelvoengine/text/numeric.h"

namespace kelvoengine::eval {

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

// Columns of numeric affinity convert every numeric text on the way in.
bool may_hold_numeric_text(std::string_view affinity) {
  return affinity != "INTEGER" && affinity != "REAL" && affinity != "NUMERIC";
}

// The reals equal to x (both zeros for a zero) and NaN, which compares equal to any number.
void add_reals_equal_to(double x, std::vector<Value>& out) {
  if (x == 0.0) {
    out.push_back(Value::real(0.0));
    out.push_back(Value::real(-0.0));
  } else {
    out.push_back(Value::real(x));
  }
  out.push_back(Value::real(std::numeric_limits<double>::quiet_NaN()));
}

// The integer exactly equal to x, when there is one.
std::optional<std::int64_t> integer_equal_to(double x) {
  if (!std::isfinite(x) || std::trunc(x) != x || x < -kTwoTo63 || x >= kTwoTo63)
    return std::nullopt;
  return static_cast<std::int64_t>(x);
}

// The real exactly equal to n, when there is one.
std::optional<double> real_equal_to(std::int64_t n) {
  const double d = static_cast<double>(n);
  if (d >= kTwoTo63 || static_cast<std::int64_t>(d) != n) return std::nullopt;
  return d;
}

}  // namespace

std::optional<std::vector<Value>> equal_stored_values(const Value& literal, EqualForm form,
                                                      std::string_view affinity) {
  std::vector<Value> out;
  switch (literal.kind()) {
    case Value::Kind::Null:
      return out;
    case Value::Kind::Blob:
      out.push_back(literal);
      return out;
    case Value::Kind::Text: {
      // A text meets an integer as the integer it spells exactly, a real as the number it
      // parses to.
      const std::string& s = literal.as_text();
      out.push_back(literal);
      if (auto i = numeric::parse_i64(s)) out.push_back(Value::integer(*i));
      if (auto d = numeric::parse_f64(s)) {
        if (std::isnan(*d)) return std::nullopt;
        add_reals_equal_to(*d, out);
      }
      return out;
    }
    case Value::Kind::Integer: {
      const std::int64_t n = literal.as_integer();
      out.push_back(literal);
      if (auto d = real_equal_to(n))
        add_reals_equal_to(*d, out);
      else
        out.push_back(Value::real(std::numeric_limits<double>::quiet_NaN()));
      if (form == EqualForm::Comparison) {
        out.push_back(Value::text(std::to_string(n)));
      } else if (may_hold_numeric_text(affinity)) {
        return std::nullopt;  // every text spelling n ('5', '+5', '005') equals it
      }
      return out;
    }
    case Value::Kind::Real: {
      const double x = literal.as_real();
      if (std::isnan(x)) return std::nullopt;
      add_reals_equal_to(x, out);
      if (auto n = integer_equal_to(x)) out.push_back(Value::integer(*n));
      if (form == EqualForm::Comparison) {
        out.push_back(Value::text(text::render_float_text(x)));
      } else if (may_hold_numeric_text(affinity)) {
        return std::nullopt;
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace kelvoengine::eval
