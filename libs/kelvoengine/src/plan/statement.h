#pragma once
// A statement's kind, decided once from its text where the text first arrives, and handed
// down with it: the connection routes on it, the read-only gates refuse on it, and only the
// kinds that reach the parser are parsed.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvoengine::plan {

enum class StatementKind : std::uint8_t {
  Begin,         // BEGIN [DEFERRED | IMMEDIATE | EXCLUSIVE]
  Commit,        // COMMIT
  Rollback,      // ROLLBACK
  Vacuum,        // VACUUM ...
  Ignored,       // ANALYZE ..., REINDEX ...: accepted, nothing to do
  Pragma,        // PRAGMA ...
  SchemaChange,  // ALTER TABLE, DROP TABLE, CREATE [UNIQUE] INDEX
  CreateTable,   // CREATE TABLE
  Parsed,        // everything else: SELECT, INSERT, UPDATE, DELETE, what the parser decides
};

struct Statement {
  std::string_view text;  // trimmed, in the caller's letter case
  std::string upper;      // the trimmed text upper-cased (ASCII), for routing and PRAGMA
  StatementKind kind = StatementKind::Parsed;
  // Would change the database: INSERT, UPDATE, DELETE, CREATE, ALTER or DROP by its first
  // word (refused on read-only and query-only connections).
  bool writes = false;
};

// The statement in `sql` (which the result views); cheap, never fails.
Statement classify_statement(std::string_view sql);

// True when `upper` begins with "INSERT ", "UPDATE ", "DELETE ", "CREATE ", "ALTER " or
// "DROP ", or is exactly "INSERT", "UPDATE" or "DELETE".
bool is_write_sql(std::string_view upper);
// `text` without trailing ';' characters and then without trailing white space.
std::string_view strip_trailing_semicolons(std::string_view text);
// The leading run of characters up to the first ASCII white space.
std::string_view first_word(std::string_view text);

}  // namespace kelvoengine::plan
