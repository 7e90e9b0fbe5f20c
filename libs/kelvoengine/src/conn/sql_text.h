#pragma once
// Text routines of the connection's statement routing: statements are recognised on their
// ASCII upper-case text before (and instead of) parsing.

#include <string>
#include <string_view>

namespace kelvoengine::conn {

// True when `upper` begins with "INSERT ", "UPDATE ", "DELETE ", "CREATE ", "ALTER " or
// "DROP ", or is exactly "INSERT", "UPDATE" or "DELETE".
bool is_write_sql(std::string_view upper);

// The part after the first "=", trimmed, then stripped of trailing ';' characters and
// trimmed again; empty when there is no "=".
std::string pragma_rhs(std::string_view text);

// The part between the first "(" and the last ")", trimmed and stripped of surrounding
// quote characters; empty when there is no such pair.
std::string pragma_paren_arg(std::string_view text);

// `text` without trailing ';' characters and then without trailing white space.
std::string_view strip_trailing_semicolons(std::string_view text);

// The leading run of characters up to the first ASCII white space.
std::string_view first_word(std::string_view text);

// A PRAGMA flag value that means "on": "1", "TRUE" or "ON" (compared as given; callers
// pass upper-case text).
bool is_on_flag(std::string_view value);

}  // namespace kelvoengine::conn
