/*
 * Decodes hex text at two digits per byte, in either letter case, and rejects the whole input
 * rather than returning a partial result.
 */
#include "kelvoengine/text/hex.h"

namespace kelvoengine::text {

std::optional<kelvobrain::codec::Bytes> decode_hex(std::string_view text) {
  // Empty text passes this check and yields an empty byte vector.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  kelvobrain::codec::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // High digit first: "0a" gives 0*16+10 = 10 and "ff" gives 255.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace kelvoengine::text
