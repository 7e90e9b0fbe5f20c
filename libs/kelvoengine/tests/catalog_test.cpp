/*
 * Tests for the catalog, which tracks tables, columns, indexes, root pages and stored CREATE text,
 * and for the text helpers it relies on. The helper apply parses one statement and feeds it to
 * apply_ddl; describe flattens table_info rows into "cid name type" entries with flags and
 * defaults. Table-driven cases cover affinity, coercion, float rendering and strict number
 * parsing; the rest drive CREATE, ALTER, DROP and index statements and then inspect the catalog's
 * public maps, including that failures leave them unchanged.
 */
#include "kelvoengine/catalog/catalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ast_show.h"
#include "kelvoengine/parser/parser.h"
#include "kelvoengine/text/float_text.h"
#include "kelvoengine/text/numeric.h"

namespace kelvoengine::catalog {
namespace {

using testing::show_value;

// Parses the statement and applies it; "" on success, else the error text.
std::string apply(Catalog& c, const std::string& sql) {
  // A parse failure is prefixed with "parse: " so it cannot be confused with a catalog error.
  auto stmt = parser::parse(sql);
  if (!stmt.ok()) return "parse: " + stmt.error().display();
  auto r = c.apply_ddl(stmt.value());
  // An empty string means success, so each EXPECT compares one string either way.
  return r.ok() ? "" : r.error().display();
}

std::string describe(const Catalog& c, const std::string& table) {
  auto info = c.table_info(table);
  if (!info.ok()) return info.error().display();
  std::string out;
  for (const TableInfoRow& r : info.value()) {
    if (!out.empty()) out += "; ";
    out += std::to_string(r.cid) + " " + r.name + " " + r.type;
    if (r.notnull) out += " notnull";
    if (r.pk) out += " pk";
    // Only a non-null default is listed, so DEFAULT NULL prints the same as no default.
    if (!r.dflt_value.is_null()) out += " default=" + show_value(r.dflt_value);
  }
  return out;
}

TEST(Affinity, Table) {
  // Names match by contained patterns tried in a fixed order: POINT and FLOATING POINT hold INT
  // and become INTEGER, while names such as TIMESTAMP, ANY and the empty name get TEXT.
  const std::pair<const char*, const char*> rows[] = {
      {"INTEGER", "INTEGER"},
      {"BIGINT", "INTEGER"},
      {"POINT", "INTEGER"},
      {"int8", "INTEGER"},
      {"REAL", "REAL"},
      {"float8", "REAL"},
      {"DOUBLE", "REAL"},
      {"BLOB", "BLOB"},
      {"NONE", "BLOB"},
      {"NUMERIC", "NUMERIC"},
      {"DECIMAL", "NUMERIC"},
      {"BOOLEAN", "NUMERIC"},
      {"DATE", "NUMERIC"},
      {"DATETIME", "NUMERIC"},
      {"TEXT", "TEXT"},
      {"VARCHAR", "TEXT"},
      {"CLOB", "TEXT"},
      {"nchar", "TEXT"},
      {"TIMESTAMP", "TEXT"},
      {"STRING", "TEXT"},
      {"ANY", "TEXT"},
      {"", "TEXT"},
      // First matching pattern wins: CHARINT holds INT before CHAR in the table.
      {"CHARINT", "INTEGER"},
      {"FLOATING POINT", "INTEGER"},
      {"BLOBTEXT", "BLOB"},
  };
  for (auto [type, affinity] : rows) EXPECT_EQ(affinity_for(type), affinity) << type;
}

TEST(Coercion, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    Value in;
    const char* affinity;
    std::string expected;
  };
  // Under INTEGER, text converts only when the whole string parses, so " 42", "42 ", "abc" and ""
  // stay text; "4.0" and "1e3" become integers, "4.5", "inf" and "NaN" become reals, and
  // "9223372036854775808" or ±1e30 saturate at the 64-bit limits. NUMERIC turns text "4.0" into a
  // real but the real 3.0 into an integer. TEXT renders reals in the render_float_text form, so
  // 3.0 becomes '3.0'. Blobs and NULL pass unchanged, and BLOB leaves "12" and 5 as they were.
  const Row rows[] = {
      {Value::text("42"), "INTEGER", "42"},
      {Value::text("+42"), "INTEGER", "42"},
      {Value::text("-7"), "INTEGER", "-7"},
      {Value::text(" 42"), "INTEGER", "' 42'"},
      {Value::text("42 "), "INTEGER", "'42 '"},
      {Value::text("4.0"), "INTEGER", "4"},
      {Value::text("4.5"), "INTEGER", "r4.5"},
      {Value::text("1e3"), "INTEGER", "1000"},
      {Value::text("inf"), "INTEGER", "rinf"},
      {Value::text("NaN"), "INTEGER", "rNaN"},
      {Value::text("abc"), "INTEGER", "'abc'"},
      {Value::text(""), "INTEGER", "''"},
      {Value::text("9223372036854775808"), "INTEGER", "9223372036854775807"},
      {Value::real(7.0), "INTEGER", "7"},
      {Value::real(7.5), "INTEGER", "r7.5"},
      {Value::real(1e30), "INTEGER", "9223372036854775807"},
      {Value::real(-1e30), "INTEGER", "-9223372036854775808"},
      {Value::real(inf), "INTEGER", "rinf"},
      {Value::blob({1}), "INTEGER", "x'01'"},
      {Value::null(), "INTEGER", "NULL"},
      {Value::text("4.0"), "NUMERIC", "r4"},
      {Value::text("3"), "NUMERIC", "3"},
      {Value::real(3.0), "NUMERIC", "3"},
      {Value::text("1e400"), "NUMERIC", "rinf"},
      {Value::text("1e-400"), "NUMERIC", "r0"},
      {Value::integer(3), "REAL", "r3"},
      {Value::text("2.5"), "REAL", "r2.5"},
      {Value::text(".5"), "REAL", "r0.5"},
      {Value::text("5."), "REAL", "r5"},
      {Value::text("x"), "REAL", "'x'"},
      {Value::text("1e"), "REAL", "'1e'"},
      {Value::real(3.0), "TEXT", "'3.0'"},
      {Value::integer(3), "TEXT", "'3'"},
      {Value::real(1e20), "TEXT", "'100000000000000000000.0'"},
      {Value::real(0.1), "TEXT", "'0.1'"},
      {Value::blob({0xAB}), "TEXT", "x'AB'"},
      {Value::text("12"), "BLOB", "'12'"},
      {Value::integer(5), "BLOB", "5"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(show_value(coerce_affinity(r.in, r.affinity)), r.expected)
        << show_value(r.in) << " as " << r.affinity;
}

TEST(Coercion, RenderFloatText) {
  // Integral values gain ".0", small ones stay in fixed notation (1e-5 as 0.00001), and NaN prints
  // as 0.0.
  const std::pair<double, const char*> rows[] = {
      {2.0, "2.0"},
      {1e20, "100000000000000000000.0"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-5, "0.00001"},
      {123456789.125, "123456789.125"},
      {std::nan(""), "0.0"},
      {std::numeric_limits<double>::infinity(), "Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (auto [x, text] : rows) EXPECT_EQ(text::render_float_text(x), text);
  // Every rendering reads back as the same double.
  for (double x : {5e-324, 1.7976931348623157e308, 0.30000000000000004, 123.456e-200}) {
    std::string s = text::render_float_text(x);
    EXPECT_EQ(s.find('e'), std::string::npos);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), x) << s;
  }
}

TEST(Numeric, StrictIntegerAndFloatText) {
  // The int64 minimum parses because the '-' goes to from_chars along with the digits, so its
  // magnitude is never formed alone.
  EXPECT_EQ(numeric::parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // "+-1" fails because only one sign is stripped; "9223372036854775808" is one past the maximum.
  for (const char* bad : {"", "+", "-", "+-1", "1.0", " 1", "0x10", "9223372036854775808"})
    EXPECT_FALSE(numeric::parse_i64(bad)) << bad;
  // "1 " shows no trailing space is tolerated, and "nan(1)" that only the bare words inf, infinity
  // and nan are accepted.
  for (const char* bad : {"", ".", "e5", "1e", "1e+", "--1", "nan(1)", "0x1p3", "1 "})
    EXPECT_FALSE(numeric::parse_f64(bad)) << bad;
  EXPECT_EQ(numeric::parse_f64("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(numeric::parse_f64("+1.5E2"), 150.0);
}

TEST(CreateTable, ColumnsConstraintsAndDefaults) {
  Catalog c;
  // DEFAULT values are coerced by column affinity, so 3 under REAL is stored as r3.
  EXPECT_EQ(apply(c,
                  "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', n REAL "
                  "DEFAULT 3)"),
            "");
  EXPECT_EQ(describe(c, "t"),
            "0 id INTEGER pk; 1 name TEXT notnull default='x'; 2 n REAL default=r3");

  EXPECT_EQ(apply(c, "CREATE TABLE u (a, b, PRIMARY KEY (a, b))"), "");
  // Untyped columns get TEXT, and a table-level PRIMARY KEY marks each listed column both pk and
  // notnull.
  EXPECT_EQ(describe(c, "u"), "0 a TEXT notnull pk; 1 b TEXT notnull pk");

  // UNIQUE, CHECK, REFERENCES, CONSTRAINT and FOREIGN KEY are accepted and dropped; the type
  // column shows the affinity, so VARCHAR(255) reads TEXT; x'zz' becomes an empty blob and '12'
  // under INT becomes 12.
  EXPECT_EQ(apply(c,
                  "CREATE TABLE IF NOT EXISTS v (a VARCHAR(255) UNIQUE, b BLOB DEFAULT x'0aff', "
                  "c BLOB DEFAULT x'zz', d TIMESTAMP DEFAULT CURRENT_TIMESTAMP, e INT DEFAULT "
                  "'12', f DEFAULT NULL, g NUMERIC DEFAULT 2.0, h INTEGER REFERENCES u (a) NOT "
                  "NULL, CHECK (a <> 'x'), CONSTRAINT k UNIQUE (b), FOREIGN KEY (h) REFERENCES "
                  "u(a), i TEXT DEFAULT 7)"),
            "");
  EXPECT_EQ(describe(c, "v"),
            "0 a TEXT; 1 b BLOB default=x'0AFF'; 2 c BLOB default=x''; 3 d TEXT "
            "default='CURRENT_TIMESTAMP'; 4 e INTEGER default=12; 5 f TEXT; 6 g NUMERIC "
            "default=2; 7 h INTEGER notnull; 8 i TEXT default='7'");
  // The stored CREATE text keeps IF NOT EXISTS as written.
  EXPECT_EQ(c.table_sql.at("v").substr(0, 28), "CREATE TABLE IF NOT EXISTS v");

  // A parenthesised default does not end the column list.
  EXPECT_EQ(apply(c,
                  "CREATE TABLE p (a INTEGER DEFAULT (0), b TEXT DEFAULT ('x'), c DEFAULT "
                  "(datetime('now')), d REAL DEFAULT (x'00'), e INT DEFAULT ((1)))"),
            "");
  // A parenthesised single literal is unwrapped; anything else is stored as its space-joined token
  // text, as with datetime ( 'now' ) and ( 1 ).
  EXPECT_EQ(describe(c, "p"),
            "0 a INTEGER default=0; 1 b TEXT default='x'; 2 c TEXT default='datetime ( 'now' "
            ")'; 3 d REAL default=x'00'; 4 e INTEGER default='( 1 )'");

  // Re-creating a table replaces its columns in place, keeping the creation order.
  EXPECT_EQ(apply(c, "CREATE TABLE t (z)"), "");
  // tables is an ordered list of name and columns pairs, so index 0 is the first table created.
  EXPECT_EQ(c.tables[0].first, "t");
  EXPECT_EQ(describe(c, "t"), "0 z TEXT");
}

TEST(CreateTable, ErrorsLeaveTheCatalogUnchanged) {
  Catalog c;
  ASSERT_EQ(apply(c, "CREATE TABLE keep (a)"), "");
  // Duplicate detection ignores case, so A clashes with a.
  const std::pair<std::string, std::string> rows[] = {
      {"CREATE TABLE t (a INT, A TEXT)", "duplicate column name: A"},
      {"CREATE TABLE t a INT", "DDL: expected \"(\", got \"a\""},
      {"CREATE TABLE IF EXISTS t (a)", "DDL: expected \"NOT\", got \"EXISTS\""},
      {"CREATE TABLE t (a NOT 5)", "DDL: expected \"NULL\", got \"5\""},
      {"CREATE TABLE t (a PRIMARY)", "DDL: expected \"KEY\", got \")\""},
      {"CREATE TABLE keep (b, b)", "duplicate column name: b"},
  };
  // After every failure the catalog must still hold exactly the one table keep, with its column
  // and stored text.
  for (const auto& [sql, msg] : rows) {
    EXPECT_EQ(apply(c, sql), msg) << sql;
    EXPECT_EQ(c.tables.size(), 1u);
    EXPECT_EQ(describe(c, "keep"), "0 a TEXT");
    EXPECT_EQ(c.table_sql.size(), 1u);
  }
  // apply_create_table takes raw SQL; an unrecognised character is reported with the rest of the
  // input quoted.
  EXPECT_EQ(c.apply_create_table("CREATE TABLE t (a, !)").error().display(),
            "unexpected token near: \"!)\"");
}

// The duplicate check must stay linear: a wide table (replayed at every open) used to take
// seconds here. 100,000 columns, a case-folded duplicate found only at the very end.
TEST(CreateTable, WideTableDuplicateCheckIsLinear) {
  // Columns c0 to c99999; the extra C99999 clashes with c99999 only through case folding.
  constexpr int kColumns = 100000;
  std::string sql = "CREATE TABLE wide (";
  for (int i = 0; i < kColumns; ++i) sql += (i ? ", c" : "c") + std::to_string(i);
  Catalog c;
  EXPECT_EQ(c.apply_create_table(sql + ")").ok(), true);
  ASSERT_EQ(c.columns("wide")->size(), static_cast<std::size_t>(kColumns));
  EXPECT_EQ(c.apply_create_table(sql + ", C99999)").error().display(),
            "duplicate column name: C99999");
}

TEST(AlterTable, AddDropRename) {
  Catalog c;
  ASSERT_EQ(apply(c, "CREATE TABLE t (a INTEGER, b TEXT)"), "");
  // A root page and an index are set up first so the rename below can show that both follow the
  // table.
  c.set_rootpage("t", 7);
  ASSERT_EQ(apply(c, "CREATE INDEX ix ON t (a)"), "");

  // NOT NULL is dropped for added columns: c is listed without notnull.
  EXPECT_EQ(apply(c, "ALTER TABLE t ADD COLUMN c REAL NOT NULL"), "");
  EXPECT_EQ(apply(c, "ALTER TABLE t ADD d"), "");
  EXPECT_EQ(describe(c, "t"), "0 a INTEGER; 1 b TEXT; 2 c REAL; 3 d TEXT");
  EXPECT_EQ(apply(c, "ALTER TABLE t ADD COLUMN B INT"), "duplicate column name: B");
  EXPECT_EQ(apply(c, "ALTER TABLE nope ADD COLUMN x"),
            "catalog: unknown table \"nope\" in ALTER TABLE");

  // DROP COLUMN matches the name byte for byte; missing table or column is no error.
  EXPECT_EQ(apply(c, "ALTER TABLE t DROP COLUMN D"), "");
  EXPECT_EQ(describe(c, "t"), "0 a INTEGER; 1 b TEXT; 2 c REAL; 3 d TEXT");
  EXPECT_EQ(apply(c, "ALTER TABLE t DROP COLUMN d"), "");
  EXPECT_EQ(apply(c, "ALTER TABLE nope DROP x"), "");
  EXPECT_EQ(describe(c, "t"), "0 a INTEGER; 1 b TEXT; 2 c REAL");

  EXPECT_EQ(apply(c, "ALTER TABLE nope RENAME TO x"),
            "catalog: unknown table \"nope\" in ALTER TABLE RENAME");
  // Renaming moves each entry keyed by the old name: root page, stored SQL and indexes.
  EXPECT_EQ(apply(c, "ALTER TABLE t RENAME TO u"), "");
  EXPECT_FALSE(c.has_table("t"));
  EXPECT_EQ(c.rootpages.at("u"), 7u);
  EXPECT_EQ(c.rootpages.count("t"), 0u);
  // Stored CREATE text is kept as space-joined tokens, with the new name in place.
  EXPECT_EQ(c.table_sql.at("u"), "CREATE TABLE u ( a INTEGER , b TEXT )");
  // Index names are looked up case-insensitively: IX finds ix.
  EXPECT_TRUE(c.has_index("u", "IX"));
  EXPECT_EQ(c.indexes.count("t"), 0u);

  // Renaming onto another table would merge two tables: refused, nothing changes.
  ASSERT_EQ(apply(c, "CREATE TABLE w (z)"), "");
  EXPECT_EQ(apply(c, "ALTER TABLE u RENAME TO w"),
            "there is already another table or index with this name: w");
  EXPECT_EQ(describe(c, "w"), "0 z TEXT");
  EXPECT_EQ(c.rootpages.at("u"), 7u);
}

TEST(AlterTable, RewriteTableName) {
  // rewrite_ddl_table_name swaps only the name right after CREATE TABLE and an optional IF NOT
  // EXISTS, matching case-insensitively and keeping brackets and spacing; a column named t, a name
  // starting with a digit, an INDEX statement or text with no name come back unchanged.
  const std::tuple<const char*, const char*, const char*, const char*> rows[] = {
      {"CREATE TABLE t (a)", "t", "u", "CREATE TABLE u (a)"},
      {"create table  T(a)", "t", "users", "create table  users(a)"},
      {"CREATE TABLE IF NOT EXISTS t (a)", "T", "u", "CREATE TABLE IF NOT EXISTS u (a)"},
      {"CREATE TABLE [t] (a)", "t", "u", "CREATE TABLE [u] (a)"},
      {"CREATE TABLE tt (t)", "t", "u", "CREATE TABLE tt (t)"},
      {"CREATE TABLE 1t (a)", "1t", "u", "CREATE TABLE 1t (a)"},
      {"CREATE INDEX t ON t (a)", "t", "u", "CREATE INDEX t ON t (a)"},
      {"CREATE TABLE", "t", "u", "CREATE TABLE"},
  };
  for (auto [sql, from, to, expected] : rows)
    EXPECT_EQ(rewrite_ddl_table_name(sql, from, to), expected) << sql;
}

TEST(DropTable, RemovesEverything) {
  Catalog c;
  ASSERT_EQ(apply(c, "CREATE TABLE t (a)"), "");
  c.set_rootpage("t", 4);
  ASSERT_EQ(apply(c, "CREATE INDEX ix ON t (a)"), "");
  // IF EXISTS turns a missing table into a no-op, while plain DROP TABLE reports it.
  EXPECT_EQ(apply(c, "DROP TABLE IF EXISTS missing"), "");
  EXPECT_EQ(apply(c, "DROP TABLE missing"), "catalog: unknown table \"missing\" in DROP TABLE");
  // Only DROP TABLE is recognised; DROP INDEX fails at the keyword.
  EXPECT_EQ(apply(c, "DROP INDEX ix"), "DDL: expected \"TABLE\", got \"INDEX\"");
  EXPECT_EQ(apply(c, "DROP TABLE t"), "");
  // Dropping t also removes its index, stored SQL and root page, leaving every map empty.
  EXPECT_TRUE(c.tables.empty() && c.indexes.empty() && c.table_sql.empty() && c.rootpages.empty());
  EXPECT_EQ(c.column_names("t").error().display(), "catalog: unknown table \"t\"");
}

TEST(Indexes, CreateListAndSchemaRows) {
  Catalog c;
  ASSERT_EQ(apply(c, "CREATE TABLE t (a, b)"), "");
  ASSERT_EQ(apply(c, "CREATE TABLE sqlite_stat (x)"), "");
  ASSERT_EQ(apply(c, "CREATE TABLE s (k)"), "");
  c.set_rootpage("t", 5);
  ASSERT_EQ(apply(c, "CREATE INDEX ix ON t (a)"), "");
  ASSERT_EQ(apply(c, "CREATE INDEX IX ON t (b)"), "");  // same name ignoring case: kept first
  ASSERT_EQ(apply(c, "CREATE UNIQUE INDEX IF NOT EXISTS ub ON t (b) WHERE b IS NOT NULL"), "");
  ASSERT_EQ(apply(c, "CREATE INDEX sk ON s (k)"), "");
  // An index on a table that does not exist is still recorded and appears in the schema rows.
  ASSERT_EQ(apply(c, "CREATE INDEX orphan ON nowhere (q)"), "");

  // parse_create_index reports UNIQUE, IF NOT EXISTS and whether a WHERE makes it partial, plus
  // the table and column.
  auto decl = Catalog::parse_create_index("CREATE UNIQUE INDEX IF NOT EXISTS ub ON t (b) WHERE b");
  ASSERT_TRUE(decl.ok());
  EXPECT_TRUE(decl.value().unique && decl.value().if_not_exists && decl.value().partial);
  EXPECT_EQ(decl.value().table, "t");
  EXPECT_EQ(decl.value().column, "b");
  EXPECT_TRUE(Catalog::parse_create_index("CREATE INDEX").ok());

  auto list = c.index_list("t");
  // index_list gives two entries with ub at seq 0 before ix; the second IX is absent.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].seq, 0);
  EXPECT_EQ(list[0].name, "ub");
  EXPECT_EQ(list[0].unique, 1);
  EXPECT_EQ(list[0].partial, 1);
  EXPECT_EQ(list[0].origin, "c");
  EXPECT_EQ(list[1].name, "ix");
  EXPECT_TRUE(c.index_list("missing").empty());
  EXPECT_EQ(c.indexed_columns("t"), (std::set<std::string>{"a", "b"}));

  std::vector<std::string> rows;
  // Tables come first in creation order with sqlite_stat left out, then indexes ordered by table
  // name and index name; only t has a nonzero root page, and ub's stored text loses IF NOT EXISTS
  // and the WHERE.
  for (const SchemaRow& r : c.sqlite_master_rows())
    rows.push_back(r.type + "|" + r.name + "|" + r.tbl_name + "|" + std::to_string(r.rootpage) +
                   "|" + show_value(r.sql));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "table|t|t|5|'CREATE TABLE t ( a , b )'",
                      "table|s|s|0|'CREATE TABLE s ( k )'",
                      "index|orphan|nowhere|0|'CREATE INDEX orphan ON nowhere (q)'",
                      "index|sk|s|0|'CREATE INDEX sk ON s (k)'",
                      "index|ix|t|0|'CREATE INDEX ix ON t (a)'",
                      "index|ub|t|0|'CREATE UNIQUE INDEX ub ON t (b)'",
                  }));
}

TEST(Catalog, OtherStatementsChangeNothing) {
  Catalog c;
  // Non-DDL statements pass through apply_ddl with no error and no effect.
  EXPECT_EQ(apply(c, "PRAGMA table_info(t)"), "");
  EXPECT_EQ(apply(c, "SELECT * FROM t"), "");
  EXPECT_TRUE(c.tables.empty());
  auto names = c.column_names("x");
  EXPECT_EQ(names.error().kind, EngineError::Kind::Sql);
  // The error text escapes a double quote inside the table name with a backslash.
  EXPECT_EQ(c.table_info("a\"b").error().display(), "catalog: unknown table \"a\\\"b\"");
}

}  // namespace
}  // namespace kelvoengine::catalog
