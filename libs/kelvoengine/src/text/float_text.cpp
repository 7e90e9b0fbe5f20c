#include "kelvoengine/text/float_text.h"

#include <charconv>
#include <cmath>

namespace kelvoengine::text {

std::string shortest_real_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Fixed notation with the fewest digits that round-trip; 400 covers the longest
  // (subnormal and near-max) renderings.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string render_float_text(double x) {
  if (std::isnan(x)) return "0.0";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  std::string s = shortest_real_text(x);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace kelvoengine::text
