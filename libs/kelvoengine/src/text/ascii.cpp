/*
 * Case folding limited to ASCII letters: a to z shift to A to Z, and every other byte, including
 * multi-byte UTF-8, passes through unchanged.
 */
#include "kelvoengine/text/ascii.h"

namespace kelvoengine::text {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Different lengths can never match, since folding never changes a byte count.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kelvoengine::text
