#pragma once
// ASCII letter case, as SQL keywords and names compare.

#include <string>
#include <string_view>

namespace kelvoengine::text {

// ASCII upper-casing (other bytes unchanged).
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace kelvoengine::text
