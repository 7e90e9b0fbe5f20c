#include <gtest/gtest.h>

#include <string>

#include "kelvoengine/conn/cursor_state.h"
#include "kelvoengine/conn/gate.h"
#include "kelvoengine/conn/sql_text.h"
#include "kelvoengine/conn/stmt_cache.h"
#include "kelvoengine/plan/statement.h"

namespace kelvoengine::conn {
namespace {

// Inputs are already upper case. A bare INSERT, UPDATE or DELETE counts as a write, but a bare
// CREATE or DROP does not. A longer word such as INSERTX is not matched, and a tab after the
// keyword does not separate it the way a space does.
TEST(IsWriteSql, Table) {
  struct Case {
    const char* upper;
    bool expected;
  };
  const Case cases[] = {
      {"INSERT INTO T VALUES (1)", true},
      {"UPDATE T SET A = 1", true},
      {"DELETE FROM T", true},
      {"CREATE TABLE T (A)", true},
      {"ALTER TABLE T ADD B", true},
      {"DROP TABLE T", true},
      {"INSERT", true},
      {"UPDATE", true},
      {"DELETE", true},
      {"CREATE", false},
      {"DROP", false},
      {"INSERTX", false},
      {"SELECT * FROM T", false},
      {"PRAGMA QUERY_ONLY", false},
      {"INSERT\tINTO T", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plan::is_write_sql(c.upper), c.expected) << c.upper;
}

// The text after the first '=' is trimmed and only the final run of semicolons is removed, so a
// semicolon set off by a space survives, as in '1 ;'. Later '=' signs stay in the result, and a
// missing or empty right side gives an empty string.
TEST(PragmaRhs, Table) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"PRAGMA CACHE_SIZE = -2000", "-2000"}, {"PRAGMA QUERY_ONLY=ON;;", "ON"},
      {"PRAGMA QUERY_ONLY =  1 ; ;", "1 ;"},  {"PRAGMA JOURNAL_MODE", ""},
      {"PRAGMA A = B = C", "B = C"},          {"PRAGMA A =", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pragma_rhs(c.text), c.expected) << c.text;
}

// The argument runs from the first '(' to the last ')', so f((a)) gives (a). Surrounding spaces
// and one layer of single or double quotes are dropped. No '(' at all, or a ')' before the '(',
// gives an empty string.
TEST(PragmaParenArg, Table) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"PRAGMA table_info(Records)", "Records"},
      {"PRAGMA table_info( 'Records' )", "Records"},
      {"PRAGMA index_list(\"t\");", "t"},
      {"PRAGMA table_info", ""},
      {"PRAGMA table_info)x(", ""},
      {"PRAGMA f((a))", "(a)"},
  };
  for (const Case& c : cases) EXPECT_EQ(pragma_paren_arg(c.text), c.expected) << c.text;
}

// Callers strip trailing semicolons before asking for the first word; that is how VACUUM;; becomes
// VACUUM. An empty input yields an empty word.
TEST(FirstWord, StripsSemicolonsFirst) {
  EXPECT_EQ(plan::first_word(plan::strip_trailing_semicolons("VACUUM;;")), "VACUUM");
  EXPECT_EQ(plan::first_word(plan::strip_trailing_semicolons("ANALYZE T ;")), "ANALYZE");
  EXPECT_EQ(plan::first_word(""), "");
}

// Classification ignores case and surrounding whitespace, and it tolerates a trailing semicolon
// for VACUUM. CREATE TABLE gets its own kind, while other CREATE and DROP statements are
// SchemaChange. ANALYZE is recognised and ignored. Everything unrecognised, including BEGIN with a
// semicolon, falls through to Parsed with writes taken from the text.
TEST(ClassifyStatement, KindDecidedOnceFromTheText) {
  using K = plan::StatementKind;
  struct Case {
    const char* sql;
    K kind;
    bool writes;
  };
  const Case cases[] = {
      {"  begin immediate \n", K::Begin, false},
      {"COMMIT", K::Commit, false},
      {"rollback", K::Rollback, false},
      {"vacuum;", K::Vacuum, false},
      {"ANALYZE t", K::Ignored, false},
      {"pragma cache_size = 5", K::Pragma, false},
      {"create unique index i on t (a)", K::SchemaChange, true},
      {"DROP TABLE t", K::SchemaChange, true},
      {"CREATE TABLE t (a)", K::CreateTable, true},
      {"insert into t (a) values (1)", K::Parsed, true},
      {"SELECT 1", K::Parsed, false},
      {"BEGIN;", K::Parsed, false},  // only the exact forms open a transaction
  };
  for (const Case& c : cases) {
    const plan::Statement s = plan::classify_statement(c.sql);
    EXPECT_EQ(s.kind, c.kind) << c.sql;
    EXPECT_EQ(s.writes, c.writes) << c.sql;
  }
  // The classified statement carries the input trimmed of surrounding whitespace but otherwise
  // unchanged.
  EXPECT_EQ(plan::classify_statement("  select 1 ").text, "select 1");
}

TEST(Gate, Table) {
  using K = GateResult::Kind;
  struct Case {
    bool flag_before;
    const char* sql;
    K kind;
    bool flag_after;
    const char* text;  // Pass only
  };
  const Case cases[] = {
      {true, "PRAGMA query_only", K::Report, true, ""},
      {false, "  pragma QUERY_ONLY  ", K::Report, false, ""},
      {true, "PRAGMA query_only = OFF", K::Set, false, ""},
      {true, "pragma query_only=off;", K::Set, false, ""},
      {false, "PRAGMA query_only =true", K::Set, true, ""},
      {false, "PRAGMA query_only = 1", K::Set, true, ""},
      {false, "PRAGMA query_only = yes", K::Set, false, ""},
      {true, "insert into t values (1)", K::Reject, true, ""},
      {true, "DELETE", K::Reject, true, ""},
      {true, " select 1 ", K::Pass, true, "select 1"},
      {false, " Insert Into t Values (1) ", K::Pass, false, "Insert Into t Values (1)"},
      // Exactly 17 characters: longer than 16, so it is the pragma.
      {false, "PRAGMA QUERY_ONLY", K::Report, false, ""},
      {true, "PRAGMA QUERY_ONL", K::Pass, true, "PRAGMA QUERY_ONL"},
  };
  for (const Case& c : cases) {
    // The flag is a local copy of the row's starting value because gate receives it as an lvalue
    // and may flip it; the copy is then compared with flag_after.
    bool flag = c.flag_before;
    const GateResult r = RawConn::gate(flag, c.sql);
    EXPECT_EQ(r.kind, c.kind) << c.sql;
    EXPECT_EQ(flag, c.flag_after) << c.sql;
    // A report carries the flag as it was on entry, which is why it is compared with flag_before.
    if (c.kind == K::Report) {
      EXPECT_EQ(r.flag, c.flag_before) << c.sql;
    }
    if (c.kind == K::Pass) {
      EXPECT_EQ(r.text, c.text) << c.sql;
    }
  }
}

// A second parse of the same text is served from the cache and does not grow it. A parse error
// leaves the size unchanged, so failing text is never stored.
TEST(StmtCache, HitReturnsCopyAndErrorsAreNotCached) {
  StmtCache cache;
  ASSERT_TRUE(cache.parse_cached("SELECT * FROM t").ok());
  ASSERT_TRUE(cache.parse_cached("SELECT * FROM t").ok());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.parse_cached("SELEC oops").ok());
  EXPECT_EQ(cache.size(), 1u);
}

// The cache holds 256 distinct texts. The 257th is added only after the whole cache is cleared, so
// afterwards it holds just the new entry and the earliest text is gone.
TEST(StmtCache, The257thDistinctTextEmptiesTheCacheFirst) {
  StmtCache cache;
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(cache.parse_cached("SELECT * FROM t LIMIT " + std::to_string(i)).ok());
  }
  EXPECT_EQ(cache.size(), 256u);
  ASSERT_TRUE(cache.parse_cached("SELECT * FROM t LIMIT 999").ok());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("SELECT * FROM t LIMIT 999"));
  EXPECT_FALSE(cache.contains("SELECT * FROM t LIMIT 0"));
}

// empty() has no columns, rowcount -1 and no lastrowid. query_only_report(true) yields one row
// holding the integer 1 under the column query_only, and take_next consumes it. write_result takes
// lastrowid first and rowcount second.
TEST(CursorState, ConstructorsAndFetch) {
  const CursorState empty = CursorState::empty();
  EXPECT_TRUE(empty.columns->empty());
  EXPECT_EQ(empty.rowcount, -1);
  EXPECT_FALSE(empty.lastrowid);

  CursorState report = CursorState::query_only_report(true);
  ASSERT_EQ(*report.columns, std::vector<std::string>{"query_only"});
  ASSERT_EQ(report.remaining(), 1u);
  const Row row = report.take_next();
  EXPECT_EQ(row.columns, report.columns);  // shared, not copied
  EXPECT_EQ(row.values, std::vector<Value>{Value::integer(1)});
  EXPECT_EQ(report.remaining(), 0u);

  const CursorState written = CursorState::write_result(7, 1);
  EXPECT_EQ(written.lastrowid, 7);
  EXPECT_EQ(written.rowcount, 1);
}

}  // namespace
}  // namespace kelvoengine::conn
