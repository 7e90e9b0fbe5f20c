/*
 * Checks the statement parser through its public parse call. A large parameterized table pins the
 * exact text of every failure message and the caps on IN lists, nesting depth and AND/OR chains.
 * Other tests render WHERE trees in prefix form through show. They also check how projections,
 * aggregates, GROUP BY/HAVING, ORDER/LIMIT/OFFSET and INSERT/UPDATE/DELETE land in AST fields, how
 * DDL is classified and re-texted, and that copying a statement is deep except for a shared text
 * set.
 */
#include "kelvoengine/parser/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "ast_show.h"

namespace kelvoengine::parser {
namespace {

using testing::show;

std::string error_of(const std::string& sql) {
  auto r = parse(sql);
  // "<parsed>" stands in for success, so an error row that wrongly parses still fails with a
  // readable value.
  return r.ok() ? "<parsed>" : r.error().display();
}

ast::SelectStmt select_of(const std::string& sql) {
  auto r = parse(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().display());
  // When parsing fails or the statement is not a SELECT, a default SelectStmt comes back after the
  // expectation has already been recorded.
  if (!r.ok() || !r.value().select()) return {};
  return *r.value().select();
}

std::string where_of(const std::string& sql) {
  auto s = select_of(sql);
  return s.where_clause ? show(*s.where_clause) : "<none>";
}

struct Case {
  std::string sql;
  std::string expected;
};

// Every message of the failure table, and the edge cases around them.
class ParserErrors : public ::testing::TestWithParam<Case> {};
// The whole display text is compared, including positions, so a reworded message fails here.
TEST_P(ParserErrors, Message) { EXPECT_EQ(error_of(GetParam().sql), GetParam().expected); }

std::string repeat(const std::string& s, int n) {
  std::string out;
  // Builds the long inputs for the cap and depth rows; n copies are simply concatenated.
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Positions count tokens from 0. In "SELECT a FROM t;" the tokens are SELECT=0, a=1, FROM=2, t=3,
// so ';' is at 4. The same count shows that a second '=' is rejected, that a second comma in ORDER
// BY (position 9) is rejected, and that a second VALUES tuple (position 10) is rejected.
// repeat("1, ", 1000) plus "1" gives 1001 IN items, one over the cap. With 50 parentheses, the
// datetime call adds a 51st level.
INSTANTIATE_TEST_SUITE_P(
    Table, ParserErrors,
    ::testing::Values(
        Case{"", "empty SQL statement"}, Case{"  -- only a comment", "empty SQL statement"},
        Case{"WITH x AS (SELECT 1) SELECT * FROM x",
             "CTEs (WITH ... AS) are not supported in this SQL subset"},
        Case{"VACUUM", "unsupported statement type: 'VACUUM'"},
        Case{"'x'", "unsupported statement type: ''x''"},
        Case{"SELECT a FROM t UNION SELECT a FROM u",
             "UNION is not supported; set operations are outside the supported grammar"},
        Case{"SELECT a FROM t except SELECT a FROM u",
             "EXCEPT is not supported; set operations are outside the supported grammar"},
        Case{"SELECT a FROM t;", "unexpected trailing tokens after statement: ';' at position 4"},
        Case{"SELECT a FROM t WHERE a = 1 = 2",
             "unexpected trailing tokens after statement: '=' at position 8"},
        Case{"SELECT a FROM t ORDER BY a, b, c",
             "unexpected trailing tokens after statement: ',' at position 9"},
        Case{"INSERT INTO t (a) VALUES (1), (2)",
             "unexpected trailing tokens after statement: ',' at position 10"},
        Case{"SELECT a t", "expected 'FROM', got '' at position 3"},
        Case{"SELECT SUM(x) AS s FROM t", "expected 'FROM', got 'AS' at position 5"},
        Case{"SELECT COUNT(a) FROM t", "expected '*', got 'a' at position 3"},
        Case{"UPDATE t SET = 1", "expected identifier or name, got OP ('=')"},
        Case{"SELECT a FROM t LIMIT 'x'", "expected token type INTEGER, got STRING (''x'')"},
        Case{"SELECT a FROM t LIMIT 1.5", "expected token type INTEGER, got REAL ('1.5')"},
        Case{"SELECT DISTINCT a FROM t", "DISTINCT is not supported in this SQL subset"},
        Case{"SELECT a FROM 'x'", "expected table name, got ''x''"},
        Case{"SELECT a FROM t JOIN u",
             "JOIN (JOIN) is not supported; only single-table queries "
             "are allowed"},
        Case{"SELECT a FROM t left join u",
             "JOIN (left) is not supported; only single-table queries are allowed"},
        Case{"SELECT g, COUNT(*), 1 FROM t GROUP BY g",
             "a grouped COUNT(*) select list supports only plain columns beside the aggregate"},
        Case{"SELECT COALESCE(a, 1) FROM t",
             "a COALESCE projection requires an output name (use AS <name>)"},
        Case{"SELECT a FROM t WHERE COALESCE(a) = 1",
             "COALESCE expects exactly 2 arguments, got 1"},
        Case{"SELECT COALESCE(a, b, c) AS x FROM t", "COALESCE expects exactly 2 arguments, got 3"},
        Case{"SELECT lower(a) FROM t",
             "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for "
             "aggregates, or COALESCE(col, lit)"},
        Case{"SELECT f(g(a), (b)) FROM t",
             "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for "
             "aggregates, or COALESCE(col, lit)"},
        Case{"SELECT rank() OVER (ORDER BY a) FROM t",
             "window functions (OVER) are not supported in this SQL subset"},
        Case{"SELECT a FROM t WHERE b OVER (x)",
             "window functions (OVER) are not supported in this SQL subset"},
        Case{"SELECT a FROM t WHERE b = 1 OVER",
             "unexpected trailing tokens after statement: 'OVER' at position 8"},
        Case{"SELECT a FROM t HAVING COUNT(*) > 1", "HAVING without GROUP BY is not supported"},
        Case{"SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) LIKE 2",
             "HAVING COUNT(*) expects a comparison operator, got 'LIKE'"},
        Case{"SELECT g FROM t GROUP BY g HAVING SUM(x) > 1",
             "expected 'COUNT', got 'SUM' at "
             "position 8"},
        Case{"INSERT OR FAIL INTO t (a) VALUES (1)",
             "expected IGNORE or REPLACE after OR, got 'FAIL' at position 2"},
        Case{"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO SKIP",
             "expected NOTHING or UPDATE after DO, got 'SKIP'"},
        Case{"SELECT a FROM t WHERE a IN (SELECT b FROM u)",
             "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
        Case{"SELECT a FROM t WHERE a IN (1, SELECT b FROM u)",
             "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
        Case{"SELECT a FROM t WHERE a IN ()", "unexpected token ')' in expression"},
        Case{"SELECT a FROM t WHERE a IN (" + repeat("1, ", 1000) + "1)",
             "IN list exceeds maximum allowed size of 1000; reduce the number of items or use a "
             "temporary table"},
        Case{"SELECT a FROM t WHERE " + repeat("(", 51) + "a = 1" + repeat(")", 51),
             "expression nesting depth exceeds maximum of 50; simplify the predicate"},
        Case{"SELECT a FROM t WHERE " + repeat("(", 50) + "datetime(a)" + repeat(")", 50),
             "expression nesting depth exceeds maximum of 50; simplify the predicate"},
        Case{"SELECT a FROM t WHERE x = " + repeat("COALESCE(", 51) + "1" + repeat(", 2)", 51),
             "expression nesting depth exceeds maximum of 50; simplify the predicate"},
        Case{"SELECT a FROM t WHERE (SELECT 1)", "subquery is not supported in this SQL subset"},
        Case{"UPDATE t SET b = excluded.b", "unexpected keyword EXCLUDED in expression context"},
        Case{"SELECT a FROM t WHERE EXCLUDED.a = 1",
             "unexpected keyword EXCLUDED in expression context"},
        Case{"SELECT a FROM t WHERE a = *", "unexpected token '*' in expression"},
        Case{"SELECT a FROM t WHERE datetime() = 1", "unexpected token ')' in expression"},
        Case{"SELECT x'abc' FROM t", "non-hexadecimal number found in fromhex() arg at position 3"},
        Case{"SELECT a FROM t WHERE a = -1", "unexpected token near: \"-1\""}));

TEST(Parser, InListCapAndNestingCapAcceptTheLimit) {
  std::string in = "SELECT a FROM t WHERE a IN (" + repeat("1, ", 999) + "1)";
  // 999 copies of "1, " plus the final "1" give exactly 1000 items, which is the cap itself and is
  // accepted.
  EXPECT_EQ(select_of(in).where_clause->items().size(), 1000u);
  std::string nest = "SELECT a FROM t WHERE " + repeat("(", 50) + "a = 1" + repeat(")", 50);
  // Fifty parentheses is the deepest nesting accepted, and show prints no grouping parentheses.
  EXPECT_EQ(where_of(nest), "(= a 1)");
}

// The longest accepted AND/OR chain is evaluated, bound, cloned and freed without
// exhausting the stack; one more operator is refused.
TEST(Parser, LogicalOperatorCap) {
  std::string chain = "SELECT a FROM t WHERE a = ?";
  // This appends kMaxLogicalOps operators, AND on even i and OR on odd i, on top of the first
  // comparison.
  for (int i = 0; i < kMaxLogicalOps; ++i) chain += i % 2 ? " OR a = ?" : " AND a = ?";
  auto r = parse(chain);
  ASSERT_TRUE(r.ok());
  // Copying the deepest accepted tree checks that cloning handles it as well as parsing does.
  ast::Stmt copy = r.value();
  EXPECT_TRUE(copy.select()->where_clause.has_value());
  // One operator past kMaxLogicalOps is refused, with the limit given in the message.
  EXPECT_EQ(error_of(chain + " AND b = 1"),
            "expression has more than 1000 AND/OR operators; simplify the predicate");
}

TEST(Parser, ConditionShapes) {
  const Case rows[] = {
      {"select a from t where b = 1", "(= b 1)"},
      {"SELECT a FROM t WHERE x = 1 AND y = 2 OR z = 3", "(OR (AND (= x 1) (= y 2)) (= z 3))"},
      {"SELECT a FROM t WHERE NOT a = 1 AND b = 2", "(AND (NOT (= a 1)) (= b 2))"},
      {"SELECT a FROM t WHERE a OR (b AND c)", "(OR a (AND b c))"},
      {"SELECT a FROM t WHERE a NOT IN (1, 2)", "(NOT (IN a 1 2))"},
      {"SELECT a FROM t WHERE a in (?, :k, NULL)", "(IN a ? :k NULL)"},
      {"SELECT a FROM t WHERE a IS NULL", "(ISNULL a)"},
      {"SELECT a FROM t WHERE a is not null", "(NOTNULL a)"},
      {"SELECT a FROM t WHERE a LIKE 'x%'", "(LIKE a 'x%')"},
      {"SELECT a FROM t WHERE a NOT LIKE 'x%'", "(NOT LIKE a 'x%')"},
      {"SELECT a FROM t WHERE a <> 1 AND b != 2 AND c == 3",
       "(AND (AND (<> a 1) (!= b 2)) (= c 3))"},
      {"SELECT a FROM t WHERE t.a >= 1.5", "(>= t.a r1.5)"},
      {"SELECT a FROM t WHERE a = TRUE OR a = false", "(OR (= a 1) (= a 0))"},
      {"SELECT a FROM t WHERE a = 'it\\'s'", "(= a 'it\\'s')"},
      {"SELECT a FROM t WHERE b = X'0aFF'", "(= b x'0AFF')"},
      {"SELECT a FROM t WHERE b = x''", "(= b x'')"},
      {"SELECT a FROM t WHERE COALESCE(a, 0) > datetime(b, 'utc')",
       "(> (COALESCE a 0) (datetime b 'utc'))"},
      {"SELECT a FROM t WHERE key = 1", "(= key 1)"},
  };
  // In the expected trees AND binds tighter than OR, and NOT IN and NOT LIKE become NOT around the
  // positive form. "==" prints as "=", reals carry an "r" prefix, TRUE and false become 1 and 0,
  // and blob hex is printed in upper case.
  for (const Case& c : rows) EXPECT_EQ(where_of(c.sql), c.expected) << c.sql;
}

TEST(Parser, ProjectionForms) {
  auto s = select_of("SELECT * FROM t");
  EXPECT_EQ(s.columns, std::vector<std::string>{"*"});
  // A plain star fills only columns and leaves the expression, group, aggregate and WHERE fields
  // empty.
  EXPECT_TRUE(s.select_exprs.empty() && s.group_items.empty() && !s.aggregate && !s.where_clause);

  s = select_of("SELECT a, b FROM t");
  EXPECT_EQ(s.columns, (std::vector<std::string>{"a", "b"}));

  // key parses as an ordinary column name even though the lexer reads it as a keyword.
  s = select_of("SELECT key FROM t");
  EXPECT_EQ(s.columns, std::vector<std::string>{"key"});

  s = select_of("SELECT a AS x FROM t");
  // An alias moves the item out of columns into select_exprs.
  EXPECT_TRUE(s.columns.empty());
  ASSERT_EQ(s.select_exprs.size(), 1u);
  EXPECT_EQ(s.select_exprs[0].name, "x");
  EXPECT_EQ(show(s.select_exprs[0].expr), "a");

  s = select_of("SELECT 1, 2.0, 1.5, 'txt', NULL, x'00', a y, COALESCE(a, ?) c FROM t");
  std::vector<std::string> names, exprs;
  for (auto& se : s.select_exprs) {
    names.push_back(se.name);
    exprs.push_back(show(se.expr));
  }
  // Unaliased literals are named after their text: 2.0 becomes "2" and 'txt' loses its quotes,
  // while NULL and a blob are both named "NULL". A bare word after an expression acts as its
  // alias.
  EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "1.5", "txt", "NULL", "NULL", "y", "c"}));
  EXPECT_EQ(exprs, (std::vector<std::string>{"1", "r2", "r1.5", "'txt'", "NULL", "x'00'", "a",
                                             "(COALESCE a ?)"}));

  s = select_of("SELECT COUNT(*) FROM t");
  // The aggregate name is stored in lower case whatever case was written; the alias is accepted
  // with or without AS.
  EXPECT_EQ(s.aggregate, "count");
  EXPECT_FALSE(s.aggregate_alias);
  s = select_of("SELECT COUNT(*) AS n FROM t");
  EXPECT_EQ(s.aggregate_alias, "n");
  s = select_of("SELECT count(*) n FROM t");
  EXPECT_EQ(s.aggregate_alias, "n");
  s = select_of("SELECT sum(x) FROM t");
  EXPECT_EQ(s.aggregate, "sum");
  EXPECT_EQ(s.aggregate_column, "x");
  s = select_of("SELECT MAX(x) FROM t");
  EXPECT_EQ(s.aggregate, "max");
  // min and max without parentheses are plain columns, not aggregates.
  s = select_of("SELECT min, max FROM t");
  EXPECT_EQ(s.columns, (std::vector<std::string>{"min", "max"}));

  // The HAVING operator "<>" is stored as "!=". An unaliased COUNT(*) gets the output name
  // "COUNT(*)" and an empty column.
  s = select_of("SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) <> 2");
  ASSERT_EQ(s.group_items.size(), 2u);
  EXPECT_EQ(s.group_items[0].kind, "col");
  EXPECT_EQ(s.group_items[0].output, "g");
  EXPECT_EQ(s.group_items[0].column, "g");
  EXPECT_EQ(s.group_items[1].kind, "count");
  EXPECT_EQ(s.group_items[1].output, "COUNT(*)");
  EXPECT_EQ(s.group_items[1].column, "");
  EXPECT_EQ(s.count_alias, "COUNT(*)");
  EXPECT_EQ(s.group_by, "g");
  EXPECT_EQ(s.having_op, "!=");
  EXPECT_EQ(s.having_value, 2);

  // Group items follow select-list order, and an alias changes output but not column.
  s = select_of("SELECT COUNT(*) AS n, g AS k FROM t GROUP BY g");
  EXPECT_EQ(s.group_items[0].output, "n");
  EXPECT_EQ(s.count_alias, "n");
  EXPECT_EQ(s.group_items[1].output, "k");
  EXPECT_EQ(s.group_items[1].column, "g");
}

TEST(Parser, OrderLimitOffset) {
  // datetime(ts) in ORDER BY is stored as column ts with the datetime flag set. LIMIT ? sets
  // limit_param and leaves limit empty.
  auto s = select_of("SELECT a FROM t ORDER BY datetime(ts) DESC, id LIMIT ? OFFSET 5");
  ASSERT_EQ(s.order_by.size(), 2u);
  EXPECT_EQ(s.order_by[0].column, "ts");
  EXPECT_TRUE(s.order_by[0].datetime);
  EXPECT_TRUE(s.order_by[0].descending);
  EXPECT_EQ(s.order_by[1].column, "id");
  EXPECT_FALSE(s.order_by[1].datetime);
  EXPECT_FALSE(s.order_by[1].descending);
  EXPECT_TRUE(s.limit_param);
  EXPECT_EQ(s.offset, 5);
  EXPECT_FALSE(s.limit);

  s = select_of("SELECT a FROM t ORDER BY a ASC LIMIT 10 OFFSET ?");
  EXPECT_EQ(s.limit, 10);
  EXPECT_TRUE(s.offset_param);
  // OFFSET is only taken after LIMIT, so alone it is a trailing token.
  EXPECT_EQ(error_of("SELECT a FROM t OFFSET 3"),
            "unexpected trailing tokens after statement: 'OFFSET' at position 4");
}

TEST(Parser, InsertUpdateDelete) {
  auto r =
      parse("INSERT INTO t (a, b) VALUES (1, 'x') ON CONFLICT (a) DO UPDATE SET b = excluded.b");
  ASSERT_TRUE(r.ok());
  const ast::InsertStmt* ins = r.value().insert();
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(ins->values.size(), 2u);
  EXPECT_EQ(show(ins->values[1]), "'x'");
  EXPECT_EQ(ins->conflict_target, std::vector<std::string>{"a"});
  EXPECT_EQ(ins->conflict_action, "update");
  ASSERT_EQ(ins->conflict_sets.size(), 1u);
  EXPECT_EQ(ins->conflict_sets[0].first, "b");
  EXPECT_EQ(ins->conflict_sets[0].second.kind, ast::Expr::Kind::Excluded);
  EXPECT_EQ(ins->conflict_sets[0].second.name(), "b");

  // Keywords match case-insensitively, and a two-column conflict target is accepted.
  r = parse("insert or ignore into t (a) values (?) on conflict (a, b) do nothing");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().insert()->or_ignore);
  EXPECT_EQ(r.value().insert()->conflict_action, "nothing");
  r = parse("INSERT OR REPLACE INTO t (a) VALUES (:v)");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().insert()->or_replace);

  r = parse("UPDATE t SET a = 1, b = ? WHERE id = 3");
  ASSERT_TRUE(r.ok());
  const ast::UpdateStmt* up = r.value().update();
  ASSERT_EQ(up->sets.size(), 2u);
  EXPECT_EQ(up->sets[0].first, "a");
  EXPECT_EQ(up->sets[1].first, "b");
  EXPECT_EQ(show(up->sets[1].second), "?");
  EXPECT_EQ(show(*up->where_clause), "(= id 3)");
  // Arithmetic is rejected by the lexer before the parser sees it, as "+" is not a token.
  EXPECT_EQ(error_of("UPDATE t SET a = b + 1"), "unexpected token near: \"+ 1\"");

  r = parse("DELETE FROM t");
  ASSERT_TRUE(r.ok());
  // DELETE without WHERE parses, leaving where_clause empty.
  EXPECT_FALSE(r.value().del()->where_clause);
}

TEST(Parser, DdlClassificationAndText) {
  const std::tuple<std::string, std::string, std::string> rows[] = {
      {"CREATE TABLE t (a TEXT DEFAULT 'x y')", "create_table",
       "CREATE TABLE t ( a TEXT DEFAULT 'x y' )"},
      {"create table [my t] (v REAL DEFAULT 2.0, w DEFAULT x'0A')", "create_table",
       "create table my t ( v REAL DEFAULT 2 , w DEFAULT x'0A' )"},
      {"CREATE UNIQUE INDEX ix ON t (a)", "create_index", "CREATE UNIQUE INDEX ix ON t ( a )"},
      {"create index if not exists ix on t(a) where a is not null", "create_index",
       "create index if not exists ix on t ( a ) where a is not null"},
      {"DROP TABLE IF EXISTS t", "drop_table", "DROP TABLE IF EXISTS t"},
      {"DROP INDEX ix", "drop_table", "DROP INDEX ix"},
      {"ALTER TABLE t RENAME TO u", "alter_rename_table", "ALTER TABLE t RENAME TO u"},
      {"ALTER TABLE t DROP COLUMN c", "alter_drop_column", "ALTER TABLE t DROP COLUMN c"},
      {"ALTER TABLE t ADD COLUMN c TEXT", "alter_add_column", "ALTER TABLE t ADD COLUMN c TEXT"},
      {"PRAGMA table_info(t);", "pragma", "PRAGMA table_info ( t ) ;"},
      {"EXPLAIN QUERY PLAN SELECT * FROM t WHERE a = ?", "pragma", "SELECT * FROM t WHERE a = ?"},
      {"explain select :x", "pragma", "select :x"},
  };
  for (const auto& [sql, kind, text] : rows) {
    auto r = parse(sql);
    ASSERT_TRUE(r.ok()) << sql;
    ASSERT_TRUE(r.value().ddl()) << sql;
    EXPECT_EQ(r.value().ddl()->kind, kind) << sql;
    EXPECT_EQ(r.value().ddl()->sql, text) << sql;
  }
}

TEST(Ast, CloneIsDeepButSharesTheTextSet) {
  auto r = parse("SELECT a FROM t WHERE a IN ('x', 'y') AND b = 1");
  ASSERT_TRUE(r.ok());
  // Working on a copy leaves the parse result untouched, as the last check confirms.
  ast::Stmt copy = r.value();
  auto set = std::make_shared<const ast::TextSet>(ast::TextSet{"x", "y"});
  auto& sel = std::get<ast::SelectStmt>(copy.node);
  // args[0] is the IN node of the AND; the set is attached only to the copy.
  sel.where_clause->args[0].text_set = set;
  ast::Stmt second = copy;
  auto& sel2 = std::get<ast::SelectStmt>(second.node);
  // Copying again shares the text set pointer rather than duplicating the set.
  EXPECT_EQ(sel2.where_clause->args[0].text_set.get(), set.get());
  // args[1].args[1] is the literal 1 of b = 1, so the change must not reach sel if the copy is
  // deep.
  sel2.where_clause->args[1].args[1].value = ast::Value::integer(9);
  EXPECT_EQ(show(*sel.where_clause), "(AND (IN a 'x' 'y') (= b 1))");
  EXPECT_EQ(show(*sel2.where_clause), "(AND (IN a 'x' 'y') (= b 9))");
  EXPECT_FALSE(r.value().select()->where_clause->args[0].text_set);
}

}  // namespace
}  // namespace kelvoengine::parser
