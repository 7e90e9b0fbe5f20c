#pragma once
// Unicode White_Space: the lexer's whitespace, and what date-time text may be padded with.

#include <string_view>

namespace kelvoengine::text {

bool is_white_space(char32_t c);
// The text with White_Space scalars trimmed from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace kelvoengine::text
