/*
 * Tests for the parameter binder and the SELECT planner. Most cases go through bind_select, which
 * parses SQL, binds the WHERE with a Binder, resolves LIMIT then OFFSET from the same Binder, and
 * only then checks for unused positional values, flattening the result or the first error into one
 * string. Other tests build a Binder directly to inspect IN-list text sets, the longest AND chain
 * and an untouched tree after a failed bind; the last test plans statements against a one-table
 * catalog.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ast_show.h"
#include "kelvoengine/eval/eval.h"
#include "kelvoengine/parser/parser.h"
#include "kelvoengine/plan/binder.h"
#include "kelvoengine/plan/plan.h"

namespace kelvoengine::exec {
namespace {

using testing::show;

std::vector<Value> ints(std::initializer_list<int> vs) {
  std::vector<Value> out;
  for (int v : vs) out.push_back(Value::integer(v));
  return out;
}

// Binds the WHERE of `sql` as the SELECT executor does (WHERE, then LIMIT, then OFFSET,
// then the surplus check); the bound condition, or the error text.
std::string bind_select(const std::string& sql, std::vector<Value> positional,
                        std::optional<NamedParams> named = std::nullopt) {
  auto stmt = parser::parse(sql);
  if (!stmt.ok()) return "parse: " + stmt.error().display();
  const ast::SelectStmt& s = *stmt.value().select();
  Binder b(std::move(positional), std::move(named));
  std::string out = "<none>";
  if (s.where_clause) {
    auto bound = b.bind(*s.where_clause);
    if (!bound.ok()) return bound.error().display();
    out = show(bound.value());
  }
  // LIMIT and OFFSET draw from the same Binder after the WHERE, so their ? placeholders take the
  // values left once the WHERE has consumed its own.
  auto limit = b.resolve_limit(s.limit, s.limit_param);
  if (!limit.ok()) return limit.error().display();
  auto offset = b.resolve_limit(s.offset, s.offset_param);
  if (!offset.ok()) return offset.error().display();
  // The surplus check must come after every consumer; run earlier, it would count values still
  // owed to LIMIT or OFFSET as surplus.
  if (b.remaining() > 0) return plan::too_many_bindings_error(b.remaining()).display();
  // An empty resolved limit means no limit applies, and the clause is left out of the string.
  if (limit.value()) out += " limit " + std::to_string(*limit.value());
  if (offset.value()) out += " offset " + std::to_string(*offset.value());
  return out;
}

TEST(Binder, PositionalAndNamed) {
  const std::string two = "SELECT * FROM t WHERE a = ? AND b = ?";
  EXPECT_EQ(bind_select(two, ints({1, 2})), "(AND (= a 1) (= b 2))");
  EXPECT_EQ(bind_select(two, ints({1})),
            "Incorrect number of bindings supplied: too few parameters for '?' placeholders");
  EXPECT_EQ(bind_select(two, ints({1, 2, 3})),
            "Incorrect number of bindings supplied: 1 surplus parameter(s)");
  EXPECT_EQ(bind_select("SELECT * FROM t", ints({1, 2})),
            "Incorrect number of bindings supplied: 2 surplus parameter(s)");

  NamedParams x5{{"x", Value::integer(5)}};
  EXPECT_EQ(bind_select("SELECT * FROM t WHERE a = :x OR b = :x", {}, x5), "(OR (= a 5) (= b 5))");
  const std::string mixed =
      "cannot mix named (:name) and positional (?) parameters in one statement";
  // Mixing is refused in either order, even when both a list and a dict are supplied.
  EXPECT_EQ(bind_select("SELECT * FROM t WHERE a = ? AND b = :x", ints({1}), x5), mixed);
  EXPECT_EQ(bind_select("SELECT * FROM t WHERE a = :x AND b = ?", ints({1}), x5), mixed);
  EXPECT_EQ(bind_select("SELECT * FROM t WHERE a = ? AND b = :x", {}, std::nullopt),
            "Incorrect number of bindings supplied: too few parameters for '?' placeholders");
  EXPECT_EQ(bind_select("SELECT * FROM t WHERE a = :x", ints({1})),
            "a :name placeholder requires a dict param (none supplied for \"x\")");
  EXPECT_EQ(bind_select("SELECT * FROM t WHERE a = :y", {}, x5),
            "no value supplied for named parameter \"y\"");
  // Named lookup is case-sensitive: :X does not find the key x.
  EXPECT_EQ(bind_select("SELECT * FROM t WHERE a = :X", {}, x5),
            "no value supplied for named parameter \"X\"");
  // Names given but unused are not surplus; a mapping with ? placeholders is fine.
  EXPECT_EQ(bind_select("SELECT * FROM t WHERE a = ?", ints({4}), x5), "(= a 4)");
  // The ? in LIMIT counts as positional too, so mixing is caught across clauses.
  EXPECT_EQ(bind_select("SELECT * FROM t WHERE a = :x LIMIT ?", ints({1}), x5), mixed);
}

TEST(Binder, BindsEveryNodeKindInOrder) {
  // Values go out in bind order: the IN items take "p" and 1, then the operand takes 2, the
  // COALESCE arg takes NULL and the datetime arg takes "q".
  std::vector<Value> vals = {Value::text("p"), Value::integer(1), Value::integer(2), Value::null(),
                             Value::text("q")};
  // IN items come before the operand.
  EXPECT_EQ(bind_select("SELECT * FROM t WHERE NOT ? IN (?, ?) AND COALESCE(?, c) IS NOT NULL "
                        "OR datetime(d, ?) LIKE 'x'",
                        vals),
            "(OR (AND (NOT (IN 2 'p' 1)) (NOTNULL (COALESCE NULL c))) (LIKE (datetime d 'q') "
            "'x'))");
}

TEST(Binder, LimitAndOffset) {
  const std::string sql = "SELECT * FROM t LIMIT ? OFFSET ?";
  // With no values the ? placeholders resolve to no limit, and nothing is surplus, so no error is
  // raised.
  EXPECT_EQ(bind_select(sql, {}), "<none>");
  EXPECT_EQ(bind_select(sql, {Value::text("10")}), "<none> limit 10");
  // Non-numeric text drops the limit but still consumes its value, so OFFSET takes 3.
  EXPECT_EQ(bind_select(sql, {Value::text("ten"), Value::integer(3)}), "<none> offset 3");
  // Reals truncate toward zero: 2.9 gives 2 and -2.9 gives -2.
  EXPECT_EQ(bind_select(sql, {Value::real(2.9), Value::real(-2.9)}), "<none> limit 2 offset -2");
  // NaN becomes 0 and 1e300 saturates at the 64-bit maximum.
  EXPECT_EQ(bind_select(sql, {Value::real(std::nan("")), Value::real(1e300)}),
            "<none> limit 0 offset 9223372036854775807");
  EXPECT_EQ(bind_select(sql, {Value::null(), Value::blob({1})}), "<none>");
  // Padded text is not read as a number, so " 5" gives no limit.
  EXPECT_EQ(bind_select(sql, {Value::text(" 5")}), "<none>");
  EXPECT_EQ(bind_select("SELECT * FROM t LIMIT 7 OFFSET 2", {}), "<none> limit 7 offset 2");
}

TEST(Binder, TextSetForLongAllTextLists) {
  auto in_with = [](std::vector<Value> vals) {
    std::string sql = "SELECT * FROM t WHERE c IN (?";
    for (std::size_t i = 1; i < vals.size(); ++i) sql += ", ?";
    sql += ")";
    auto stmt = parser::parse(sql);
    Binder b(std::move(vals), std::nullopt);
    auto bound = b.bind(*stmt.value().select()->where_clause);
    EXPECT_TRUE(bound.ok());
    return bound.value();
  };
  std::vector<Value> texts;
  for (int i = 0; i < 16; ++i) texts.push_back(Value::text("v" + std::to_string(i)));
  ast::Expr sixteen = in_with(texts);
  // Sixteen all-text IN items produce a shared set for lookup; fifteen items, or any non-text
  // item, leave text_set empty.
  ASSERT_TRUE(sixteen.text_set);
  EXPECT_EQ(sixteen.text_set->size(), 16u);
  EXPECT_EQ(sixteen.text_set->count("v15"), 1u);

  std::vector<Value> fifteen(texts.begin(), texts.begin() + 15);
  EXPECT_FALSE(in_with(fifteen).text_set);
  std::vector<Value> mixed = texts;
  mixed[7] = Value::integer(7);
  EXPECT_FALSE(in_with(mixed).text_set);

  // A clone of the bound statement shares the set.
  ast::Expr clone = sixteen;
  EXPECT_EQ(clone.text_set.get(), sixteen.text_set.get());
}

TEST(Binder, LongestChainBindsAndEvaluates) {
  std::string sql = "SELECT * FROM t WHERE a = ?";
  // The chain holds kMaxLogicalOps ANDs, so kMaxLogicalOps + 1 placeholders need as many values.
  for (int i = 0; i < parser::kMaxLogicalOps; ++i) sql += " AND a = ?";
  auto stmt = parser::parse(sql);
  ASSERT_TRUE(stmt.ok());
  Binder b(std::vector<Value>(parser::kMaxLogicalOps + 1, Value::integer(1)), std::nullopt);
  auto bound = b.bind(*stmt.value().select()->where_clause);
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(eval::eval_predicate(bound.value(), eval::Row::from_pairs({{"a", Value::integer(1)}})),
            eval::Truth::True);
}

TEST(Binder, FailedBindLeavesTheStatementUntouched) {
  auto stmt = parser::parse("SELECT * FROM t WHERE a = ? AND b = ?");
  const ast::Expr& where = *stmt.value().select()->where_clause;
  Binder b(ints({1}), std::nullopt);
  EXPECT_FALSE(b.bind(where).ok());
  // Binding builds a new tree; the parsed WHERE still shows its ? placeholders after the error.
  EXPECT_EQ(show(where), "(AND (= a ?) (= b ?))");
}

TEST(Plan, SourcesAndMissingTable) {
  catalog::Catalog cat;
  ASSERT_TRUE(cat.apply_create_table("CREATE TABLE t (a, b)").ok());
  auto plan_of = [&](const std::string& sql) {
    auto stmt = std::make_shared<const ast::Stmt>(std::move(parser::parse(sql)).value());
    // Planning gets one positional value and an empty dict, so named is present though empty.
    return plan::plan_select(std::move(stmt), cat, ints({9}), NamedParams{});
  };
  auto p = plan_of("SELECT a FROM t WHERE a = ? ORDER BY b DESC LIMIT ?");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().source, plan::SelectSource::Table);
  EXPECT_EQ(p.value().select.table, "t");
  // The plan keeps the unbound WHERE, with ? intact, alongside the values to bind.
  EXPECT_EQ(show(*p.value().select.where_clause), "(= a ?)");
  EXPECT_TRUE(p.value().select.limit_param);
  EXPECT_EQ(p.value().positional.size(), 1u);
  EXPECT_TRUE(p.value().named.has_value());

  // System table names match in any letter case, and sqlite_schema selects the same source as
  // sqlite_master.
  EXPECT_EQ(plan_of("SELECT * FROM SQLITE_MASTER").value().source,
            plan::SelectSource::SqliteMaster);
  EXPECT_EQ(plan_of("SELECT name FROM sqlite_Schema").value().source,
            plan::SelectSource::SqliteMaster);
  EXPECT_EQ(plan_of("SELECT * FROM DbStat").value().source, plan::SelectSource::Dbstat);
  // User table lookup is case-sensitive: T does not find t.
  auto missing = plan_of("SELECT * FROM T");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Sql);
  EXPECT_EQ(missing.error().display(), "catalog: unknown table \"T\"");
  EXPECT_EQ(plan::too_many_bindings_error(3).kind, EngineError::Kind::Programming);
}

}  // namespace
}  // namespace kelvoengine::exec
