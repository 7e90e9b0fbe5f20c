#include "kelvoengine/conn/sql_text.h"

#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/white_space.h"

namespace kelvoengine::conn {

namespace {

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

}  // namespace

// Takes everything after the first '=', trimmed, with trailing semicolons dropped. "x = 5 ;" gives
// "5", and text with no '=' gives an empty string.
std::string pragma_rhs(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view rhs = text::trim_white_space(text.substr(eq + 1));
  while (!rhs.empty() && rhs.back() == ';') rhs.remove_suffix(1);
  return std::string(text::trim_white_space(rhs));
}

// Spans the first '(' to the last ')'. Quote marks of the three kinds are stripped from each end
// independently, so "('t')" gives t.
std::string pragma_paren_arg(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return {};
  std::string_view arg = text::trim_white_space(text.substr(open + 1, close - open - 1));
  while (!arg.empty() && is_quote(arg.front())) arg.remove_prefix(1);
  while (!arg.empty() && is_quote(arg.back())) arg.remove_suffix(1);
  return std::string(arg);
}

// Case-sensitive: only "1", "TRUE" and "ON" count, so "on" and "true" are false.
bool is_on_flag(std::string_view value) { return value == "1" || value == "TRUE" || value == "ON"; }

}  // namespace kelvoengine::conn
