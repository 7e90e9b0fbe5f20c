/*
 * Classifies code points against the Unicode White_Space set and trims such scalars from both ends
 * of UTF-8 text, returning a view into the input rather than a copy.
 */
#include "kelvoengine/text/white_space.h"

#include <string>

#include "support/utf8.h"

namespace kelvoengine::text {

bool is_white_space(char32_t c) {
  if (c == ' ' || (c >= 9 && c <= 13)) return true;
  // Below 0x85 only space and tab through carriage return qualify.
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // Scalar-wise from each end; a character is 1 to 4 bytes and the first byte of a
  // sequence is never a continuation byte.
  auto scalar_at = [&](std::size_t begin, std::size_t end) {
    std::u32string d = support::utf8::decode_lossy(text.substr(begin, end - begin));
    // A slice that does not decode to exactly one scalar counts as U+FFFD, which is not white
    // space, so malformed bytes stop the trim.
    return d.size() == 1 ? d[0] : char32_t{0xFFFD};
  };
  std::size_t b = 0, e = text.size();
  while (b < e) {
    std::size_t next = b + 1;
    while (next < e && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    if (!is_white_space(scalar_at(b, next))) break;
    b = next;
  }
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(scalar_at(start, e))) break;
    e = start;
  }
  return text.substr(b, e - b);
}

}  // namespace kelvoengine::text
