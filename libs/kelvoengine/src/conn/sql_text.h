#pragma once
// Text routines of the connection's PRAGMA handling (statements are classified in
// plan/statement.h).

#include <string>
#include <string_view>

namespace kelvoengine::conn {

// The part after the first "=", trimmed, then stripped of trailing ';' characters and
// trimmed again; empty when there is no "=".
std::string pragma_rhs(std::string_view text);

// The part between the first "(" and the last ")", trimmed and stripped of surrounding
// quote characters; empty when there is no such pair.
std::string pragma_paren_arg(std::string_view text);

// A PRAGMA flag value that means "on": "1", "TRUE" or "ON" (compared as given; callers
// pass upper-case text).
bool is_on_flag(std::string_view value);

}  // namespace kelvoengine::conn
