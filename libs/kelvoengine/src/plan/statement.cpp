/*
 * Classifies raw statement text into a routing kind and a write flag by plain string comparison on
 * the trimmed, upper-cased text, without tokenizing.
 */
#include "kelvoengine/plan/statement.h"

#include <initializer_list>

#include "kelvoengine/text/ascii.h"
#include "kelvoengine/text/white_space.h"

namespace kelvoengine::plan {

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

bool is_begin(std::string_view upper) {
  return upper == "BEGIN" || upper == "BEGIN DEFERRED" || upper == "BEGIN IMMEDIATE" ||
         upper == "BEGIN EXCLUSIVE";
}

// Order matters here. The exact transaction words are tested first, then the first word, then the
// prefixes. Anything unmatched, including SELECT, INSERT, UPDATE and DELETE, falls to Parsed.
StatementKind kind_of(std::string_view upper) {
  if (is_begin(upper)) return StatementKind::Begin;
  if (upper == "COMMIT") return StatementKind::Commit;
  if (upper == "ROLLBACK") return StatementKind::Rollback;
  // Semicolons are stripped before the word is taken, so "VACUUM;" still yields VACUUM.
  const std::string_view word = first_word(strip_trailing_semicolons(upper));
  if (word == "VACUUM") return StatementKind::Vacuum;
  if (word == "ANALYZE" || word == "REINDEX") return StatementKind::Ignored;
  if (upper.size() >= 7) {
    if (upper.starts_with("PRAGMA ")) return StatementKind::Pragma;
    if (upper.starts_with("ALTER TABLE") || upper.starts_with("DROP TABLE") ||
        upper.starts_with("CREATE INDEX") || upper.starts_with("CREATE UNIQUE INDEX"))
      return StatementKind::SchemaChange;
    if (upper.starts_with("CREATE TABLE")) return StatementKind::CreateTable;
  }
  return StatementKind::Parsed;
}

}  // namespace

bool is_write_sql(std::string_view upper) {
  // The trailing space keeps longer words out, so "INSERTED x" does not match "INSERT ".
  return starts_with_any(upper, {"INSERT ", "UPDATE ", "DELETE ", "CREATE ", "ALTER ", "DROP "}) ||
         upper == "INSERT" || upper == "UPDATE" || upper == "DELETE";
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

Statement classify_statement(std::string_view sql) {
  Statement s;
  s.text = text::trim_white_space(sql);
  s.upper = text::ascii_upper(s.text);
  s.kind = kind_of(s.upper);
  s.writes = is_write_sql(s.upper);
  return s;
}

}  // namespace kelvoengine::plan
