#include "kelvoengine/conn/sql_text.h"

#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/white_space.h"

namespace kelvoengine::conn {

namespace {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

}  // namespace

bool is_write_sql(std::string_view upper) {
  return starts_with_any(upper, {"INSERT ", "UPDATE ", "DELETE ", "CREATE ", "ALTER ", "DROP "}) ||
         upper == "INSERT" || upper == "UPDATE" || upper == "DELETE";
}

std::string pragma_rhs(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view rhs = text::trim_white_space(text.substr(eq + 1));
  while (!rhs.empty() && rhs.back() == ';') rhs.remove_suffix(1);
  return std::string(text::trim_white_space(rhs));
}

std::string pragma_paren_arg(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return {};
  std::string_view arg = text::trim_white_space(text.substr(open + 1, close - open - 1));
  while (!arg.empty() && is_quote(arg.front())) arg.remove_prefix(1);
  while (!arg.empty() && is_quote(arg.back())) arg.remove_suffix(1);
  return std::string(arg);
}

std::string_view strip_trailing_semicolons(std::string_view text) {
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return text::trim_white_space(text);
}

std::string_view first_word(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !is_ascii_space(text[end])) ++end;
  return text.substr(0, end);
}

bool is_on_flag(std::string_view value) { return value == "1" || value == "TRUE" || value == "ON"; }

}  // namespace kelvoengine::conn
