#pragma once
// A nesting-depth check run before handing untrusted JSON to the (recursive) parser, so that
// a corrupted file cannot exhaust the stack.

#include <cstddef>
#include <string_view>

namespace zavmir_embed_core {

// True when no array/object in `text` nests deeper than `max_depth` (string contents are
// skipped, escapes honoured). Malformed text is left for the parser to reject.
inline bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

inline constexpr std::size_t kMaxJsonDepth = 64;

}  // namespace zavmir_embed_core
