/*
 * Tests the expression evaluator, datetime handling, sort keys and Row, using SQL parsed by the
 * real parser wherever possible. where places a condition in a SELECT's WHERE clause and reports
 * the three-valued truth of eval_predicate against a row. value_of wraps an expression in
 * COALESCE(expr, NULL) so a bare primary parses as a select expression, and returns its printed
 * value. Both helpers turn a parse failure into a string, so a bad table row fails with a readable
 * message. A column name absent from the row evaluates as NULL.
 */
#include "kelvoengine/eval/eval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ast_show.h"
#include "kelvoengine/parser/parser.h"

namespace kelvoengine::eval {
namespace {

using testing::show_value;

const char* truth_name(Truth t) {
  return t == Truth::True ? "true" : t == Truth::False ? "false" : "null";
}

// The WHERE condition of "SELECT * FROM t WHERE <cond>" evaluated against `row`.
std::string where(const std::string& cond, const Row& row = Row()) {
  auto stmt = parser::parse("SELECT * FROM t WHERE " + cond);
  if (!stmt.ok()) return "parse: " + stmt.error().display();
  return truth_name(eval_predicate(*stmt.value().select()->where_clause, row));
}

// The value of <expr> (a primary), through "SELECT COALESCE(<expr>, NULL) AS v FROM t".
std::string value_of(const std::string& expr, const Row& row = Row()) {
  // With NULL as the second argument, COALESCE returns the first argument unchanged whenever it is
  // not NULL, so the printed value is the expression's own.
  auto stmt = parser::parse("SELECT COALESCE(" + expr + ", NULL) AS v FROM t");
  if (!stmt.ok()) return "parse: " + stmt.error().display();
  return show_value(eval_expr(stmt.value().select()->select_exprs[0].expr, row).to_value());
}

// The row holds one column of each value kind, plus the empty text e. This shows that empty text
// is false while a one-byte blob is true.
Row sample_row() {
  return Row::from_pairs({{"n", Value::integer(10)},
                          {"s", Value::text("007")},
                          {"r", Value::real(2.5)},
                          {"z", Value::null()},
                          {"b", Value::blob({0x41})},
                          {"e", Value::text("")}});
}

struct Case {
  const char* input;
  const char* expected;
};

// NULL propagates through comparisons, IN and LIKE, except where OR meets a true side or AND meets
// a false side; IS NULL never yields null. A number compared with a numeric-looking text literal
// compares numerically, so 10 < '9' is false, 5 = '5.0' is false and 5.0 = '5' is true.
// Non-numeric text sorts above numbers, and blobs sort above text.
TEST(Eval, ConditionTable) {
  const Row row = sample_row();
  // Against a text column, a numeric literal compares as text, so s = 7 is false for '007' while s
  // IN (7) is true. LIKE folds only ASCII case and matches by bytes, so one accented character
  // needs two underscores. It has no backslash escape, and a '%literal%' pattern acts as a
  // case-folded substring test over numbers and blobs too.
  const Case rows[] = {
      // Three-valued logic.
      {"NULL = NULL", "null"},
      {"missing IS NULL", "true"},
      {"missing IS NOT NULL", "false"},
      {"z IS NULL", "true"},
      {"(n = 1) IS NULL", "false"},
      {"(z = 1) IS NULL", "true"},
      {"NULL OR 1", "true"},
      {"NULL OR 0", "null"},
      {"NULL AND 0", "false"},
      {"NULL AND 1", "null"},
      {"NOT NULL", "null"},
      {"NOT (n = 10)", "false"},
      {"NOT z = 1", "null"},
      // Truth of plain values.
      {"'abc'", "true"},
      {"''", "false"},
      {"'0'", "true"},
      {"0.0", "false"},
      {"0.5", "true"},
      {"e", "false"},
      {"b", "true"},
      // IN.
      {"1 IN (NULL, 2)", "null"},
      {"1 IN (NULL, 1)", "true"},
      {"NULL IN (1)", "null"},
      {"1 IN (2, 3)", "false"},
      {"5 IN ('5', 6)", "true"},
      {"n NOT IN (1, 2)", "true"},
      {"n NOT IN (1, NULL)", "null"},
      {"s IN ('007', 'x')", "true"},
      {"s IN (7)", "true"},
      // Comparisons across types.
      {"10 < '9'", "false"},
      {"10 < 'x'", "true"},
      {"5 = '5'", "true"},
      {"5 = '5.0'", "false"},
      {"5.0 = '5'", "true"},
      {"'5' = 5", "true"},
      {"'abc' < x'00'", "true"},
      {"x'0001' > x'00'", "true"},
      {"'a' < 'b'", "true"},
      {"'B' < 'a'", "true"},
      {"'ab' > 'a'", "true"},
      {"1 = 1.0", "true"},
      {"1 <> 1.5", "true"},
      {"1 != 1", "false"},
      {"2 >= 2.0", "true"},
      {"n == 10", "true"},
      {"9007199254740993 > 9007199254740992.0", "true"},
      {"9223372036854775807 < 9223372036854775808.0", "true"},
      {"r > 2", "true"},
      // The literal against a text column compares as text.
      {"s = 7", "false"},
      {"s = '007'", "true"},
      {"7 = s", "false"},
      {"s > 10", "false"},
      {"s = 7.0", "false"},
      // LIKE over bytes, ASCII case folded.
      {"x'41' LIKE 'a'", "true"},
      {"'ABC' LIKE 'a_c'", "true"},
      {"'\u00e9' LIKE '_'", "false"},
      {"'\u00e9' LIKE '__'", "true"},
      {"'\u00c9' LIKE '\u00e9'", "false"},
      {"'abc' LIKE 'a%'", "true"},
      {"'abc' LIKE '%c'", "true"},
      {"'abc' LIKE '%b%'", "true"},
      {"'abc' LIKE 'b%'", "false"},
      {"'aXbXc' LIKE '%x%c'", "true"},
      {"'mississippi' LIKE '%iss%ppi'", "true"},
      {"'abc' LIKE 'abc%%'", "true"},
      // "%literal%": a substring test, case folded, over every kind of value.
      {"'a needle here' LIKE '%NEEDLE%'", "true"},
      {"'needl' LIKE '%needle%'", "false"},
      {"'nneedle' LIKE '%needle%'", "true"},
      {"'x' LIKE '%xy%'", "false"},
      {"12345 LIKE '%234%'", "true"},
      {"x'6e6565646c65' LIKE '%eedl%'", "true"},
      {"'' LIKE '%a%'", "false"},
      {"'%' LIKE '%%%'", "true"},
      {"'abcdefghijklmnopQrstuvwxyz' LIKE '%pqr%'", "true"},
      {"'@[`{ \u00c9 needle' LIKE '%NEEDLE%'", "true"},
      {"'xxxxxxxxNEEDLExx' LIKE '%needle%'", "true"},
      {"'xxxxxxxxNEEDLxxx' LIKE '%needle%'", "false"},
      {"'zzzzzzzzzzzzzzzz' LIKE '%ZZZZ%'", "true"},
      {"'' LIKE '%'", "true"},
      {"'' LIKE '_'", "false"},
      {"'a%c' LIKE 'a\\%c'", "false"},
      {"10 LIKE '1_'", "true"},
      {"2.0 LIKE '2.0'", "true"},
      {"'abc' LIKE 1", "false"},
      {"NULL LIKE 'a'", "null"},
      {"'a' LIKE NULL", "null"},
      {"'abc' NOT LIKE 'a%'", "false"},
      {"z NOT LIKE 'a%'", "null"},
      // A blob is decoded with replacement; a byte that ends a bad sequence starts the next.
      {"x'C34142' LIKE '%AB'", "true"},
      {"x'C34142' LIKE '___AB'", "true"},
      {"x'EDA080' LIKE '_________'", "true"},
      // COALESCE and datetime as operands.
      {"COALESCE(z, 3) = 3", "true"},
      {"COALESCE(z, NULL) IS NULL", "true"},
      {"datetime('2024-01-01') = '2024-01-01 00:00:00'", "true"},
      {"datetime(z) IS NULL", "true"},
  };
  for (const Case& c : rows) EXPECT_EQ(where(c.input, row), c.expected) << c.input;
}

// An operator that sql_compare does not handle, such as LIKE, yields null. Integer-versus-real
// comparisons are exact at the int64 minimum and for negative fractions. Text against a number
// must parse completely: ' 5' is not 5, while '1e1' equals 10.0.
TEST(Eval, SqlCompareDirect) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(sql_compare("=", Value::real(nan), Value::real(1.0)), Truth::True);
  EXPECT_EQ(sql_compare("<", Value::integer(1), Value::real(nan)), Truth::False);
  EXPECT_EQ(sql_compare("LIKE", Value::integer(1), Value::integer(1)), Truth::Null);
  EXPECT_EQ(sql_compare("<", Value::integer(std::numeric_limits<std::int64_t>::min()),
                        Value::real(-9223372036854775808.0)),
            Truth::False);
  EXPECT_EQ(sql_compare(">", Value::integer(std::numeric_limits<std::int64_t>::min()),
                        Value::real(-1e19)),
            Truth::True);
  EXPECT_EQ(sql_compare("<", Value::integer(-3), Value::real(-2.5)), Truth::True);
  EXPECT_EQ(sql_compare(">", Value::integer(-2), Value::real(-2.5)), Truth::True);
  EXPECT_EQ(sql_compare("=", Value::text(" 5"), Value::integer(5)), Truth::False);
  EXPECT_EQ(sql_compare("=", Value::text("1e1"), Value::real(10.0)), Truth::True);
}

// Reals print with an r prefix and text in quotes. The unixepoch modifier accepts numbers or
// numeric text and truncates fractional seconds. Modifiers are trimmed and case-folded, and
// localtime followed by utc leaves the value unchanged. An unknown or non-text modifier, a bare
// number, a numeric column or a blob gives NULL.
TEST(Eval, ValueTable) {
  const Row row = sample_row();
  const Case rows[] = {
      {"COALESCE(z, 'd')", "'d'"},
      {"COALESCE(n, 'd')", "10"},
      {"COALESCE(z, z)", "NULL"},
      {"COALESCE(missing, r)", "r2.5"},
      {"datetime('2024-01-01 10:00')", "'2024-01-01 10:00:00'"},
      {"datetime(86400, 'unixepoch')", "'1970-01-02 00:00:00'"},
      {"datetime(' 86400 ', 'unixepoch')", "'1970-01-02 00:00:00'"},
      {"datetime(86400.9, 'unixepoch')", "'1970-01-02 00:00:00'"},
      {"datetime('x', 'unixepoch')", "NULL"},
      {"datetime('2024-01-01', 'start of day')", "NULL"},
      {"datetime('2024-01-01', ' UTC ')", "'2024-01-01 00:00:00'"},
      {"datetime('2024-01-01', 'localtime', 'utc')", "'2024-01-01 00:00:00'"},
      {"datetime(86400, 'unixepoch', 'utc')", "'1970-01-02 00:00:00'"},
      {"datetime(86400, 'utc')", "NULL"},
      {"datetime('2024-01-01', 5)", "NULL"},
      {"datetime(1700000000)", "NULL"},
      {"datetime(n)", "NULL"},
      {"datetime(b)", "NULL"},
  };
  for (const Case& c : rows) EXPECT_EQ(value_of(c.input, row), c.expected) << c.input;
}

// Output is YYYY-MM-DD HH:MM:SS. Offsets are subtracted to give UTC, carrying across day, month,
// year and leap-day boundaries, and their digits are not range-checked. The day is checked only
// against 1..31. Fractional seconds are dropped, single-digit fields and a leading '+' are
// accepted, and years are zero-padded. Offsets of one, three or five digits, a year pushed past
// int64, and trailing junk are rejected.
TEST(DateTime, ParseTable) {
  const Case rows[] = {
      {"2024-01-31T23:30:00-01:00", "2024-02-01 00:30:00"},
      {"2024-02-28 23:00+01", "2024-02-28 22:00:00"},
      {"2024-01-01 10:00:00.999Z", "2024-01-01 10:00:00"},
      {"2024-13-01", "NULL"},
      {"2024-02-31", "2024-02-31 00:00:00"},
      {"  2024-03-05  ", "2024-03-05 00:00:00"},
      {"2024-3-5 7:8:9", "2024-03-05 07:08:09"},
      {"+2024-+03-05", "2024-03-05 00:00:00"},
      {"2024-03-05t01:02", "2024-03-05 01:02:00"},
      {"2024-03-05 01:02:03z", "2024-03-05 01:02:03"},
      {"2024-03-05Z", "2024-03-05 00:00:00"},
      {"24-03-05", "0024-03-05 00:00:00"},
      {"12345-06-07", "12345-06-07 00:00:00"},
      {"9223372036854775807-01-01", "9223372036854775807-01-01 00:00:00"},
      // Carries across days, months, years and leap days.
      {"2023-12-31 23:00-01:30", "2024-01-01 00:30:00"},
      {"2024-01-01 00:30+01:00", "2023-12-31 23:30:00"},
      {"2024-03-01 00:00+0100", "2024-02-29 23:00:00"},
      {"2023-03-01 00:00+01", "2023-02-28 23:00:00"},
      {"1900-03-01 00:00+01", "1900-02-28 23:00:00"},
      {"2000-03-01 00:00+01", "2000-02-29 23:00:00"},
      {"2024-02-28 23:00-02:00", "2024-02-29 01:00:00"},
      {"2023-02-28 23:00-02:00", "2023-03-01 01:00:00"},
      {"2024-04-30 22:00-05:00", "2024-05-01 03:00:00"},
      {"2024-05-01 03:00+05:00", "2024-04-30 22:00:00"},
      {"2024-01-01 00:00+99:99", "2023-12-27 19:21:00"},
      {"0000-01-01 00:00+01", "-001-12-31 23:00:00"},
      {"9223372036854775807-12-31 23:00-02", "NULL"},
      {"2024-06-15 12:00+00:00", "2024-06-15 12:00:00"},
      // Rejections.
      {"", "NULL"},
      {"   ", "NULL"},
      {"2024-01", "NULL"},
      {"2024-01-01-01", "NULL"},
      {"2024-01-00", "NULL"},
      {"2024-01-32", "NULL"},
      {"2024-00-01", "NULL"},
      {"2024-01-01 24:00", "NULL"},
      {"2024-01-01 10:60", "NULL"},
      {"2024-01-01 10:00:60", "NULL"},
      {"2024-01-01 10", "NULL"},
      {"2024-01-01 10:00:00:00", "NULL"},
      {"2024-01-01 10:00+1", "NULL"},
      {"2024-01-01 10:00+123", "NULL"},
      {"2024-01-01 10:00+12345", "NULL"},
      {"2024-01-01 10:00 ", "2024-01-01 10:00:00"},
      {"2024-01-01 -10:00", "NULL"},
      {"-2024-01-01", "NULL"},
      {"2024-01-0x", "NULL"},
      {"1700000000", "NULL"},
      {"now-ish", "NULL"},
  };
  for (const Case& c : rows) {
    auto out = parse_datetime(c.input);
    EXPECT_EQ(out ? *out : "NULL", c.expected) << "'" << c.input << "'";
  }
}

// Negative seconds floor to earlier days, so -1 is the last second of 1969 and -86401 lands on the
// 30th. Both int64 extremes still produce a date.
TEST(DateTime, UnixEpoch) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "1970-01-01 00:00:00"},
      {86400, "1970-01-02 00:00:00"},
      {-1, "1969-12-31 23:59:59"},
      {-86400, "1969-12-31 00:00:00"},
      {-86401, "1969-12-30 23:59:59"},
      {951782400, "2000-02-29 00:00:00"},
      {1700000000, "2023-11-14 22:13:20"},
      {253402300799, "9999-12-31 23:59:59"},
      {253402300800, "10000-01-01 00:00:00"},
      {-62135596800, "0001-01-01 00:00:00"},
      {-62167219200, "0000-01-01 00:00:00"},
      {-62167219201, "-001-12-31 23:59:59"},
      {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04 15:30:07"},
      {std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27 08:29:52"},
  };
  for (auto [s, text] : rows) EXPECT_EQ(datetime_from_unix_epoch(s), text) << s;
}

// Reals floor too, so -1.5 gives the same second as -1. A real beyond the int64 range gives the
// largest instant, and the modifier name ignores case. A blob or an empty modifier gives NULL, and
// with no modifiers the text is parsed as a date.
TEST(DateTime, NegativeEpochThroughModifiers) {
  EXPECT_EQ(datetime_with_modifiers(Value::integer(-1), {"unixepoch"}).as_text(),
            "1969-12-31 23:59:59");
  EXPECT_EQ(datetime_with_modifiers(Value::real(-1.5), {"UnixEpoch"}).as_text(),
            "1969-12-31 23:59:59");
  EXPECT_EQ(datetime_with_modifiers(Value::text("-86400"), {"unixepoch"}).as_text(),
            "1969-12-31 00:00:00");
  EXPECT_EQ(datetime_with_modifiers(Value::real(1e300), {"unixepoch"}).as_text(),
            "292277026596-12-04 15:30:07");
  EXPECT_TRUE(datetime_with_modifiers(Value::blob({1}), {"unixepoch"}).is_null());
  EXPECT_TRUE(datetime_with_modifiers(Value::text("2024-01-01"), {""}).is_null());
  EXPECT_EQ(datetime_with_modifiers(Value::text("2024-01-01"), {}).as_text(),
            "2024-01-01 00:00:00");
}

// now is matched case-insensitively after trimming and must fall within five seconds either side
// of the system clock. Comparing the strings works because the output format is fixed-width for
// current dates. A bare real is not accepted.
TEST(DateTime, NowIsCurrentUtc) {
  const Value now = datetime_scalar(Value::text(" NOW "));
  ASSERT_TRUE(now.is_text());
  const std::string before = datetime_from_unix_epoch(std::time(nullptr) - 5);
  const std::string after = datetime_from_unix_epoch(std::time(nullptr) + 5);
  EXPECT_GE(now.as_text(), before);
  EXPECT_LE(now.as_text(), after);
  EXPECT_TRUE(datetime_with_modifiers(Value::text("now"), {"utc"}).is_text());
  EXPECT_TRUE(datetime_scalar(Value::real(2024.5)).is_null());
}

// The ascending order is NULL, then numbers by value across integer and real, then text, then
// blob. The descending key reverses the whole sequence, so NULL comes last.
TEST(Sort, AscendingAndDescending) {
  std::vector<Value> values = {Value::integer(3), Value::text("a"), Value::null(), Value::real(2.5),
                               Value::blob({0})};
  auto sorted = [&](bool desc) {
    std::vector<Value> v = values;
    std::stable_sort(v.begin(), v.end(), [&](const Value& a, const Value& b) {
      return sort_key(a, desc, false).cmp(sort_key(b, desc, false)) < 0;
    });
    std::string out;
    for (const Value& x : v) out += show_value(x) + " ";
    return out;
  };
  EXPECT_EQ(sorted(false), "NULL r2.5 3 'a' x'00' ");
  EXPECT_EQ(sorted(true), "x'00' 'a' 3 r2.5 NULL ");
}

// Collapses an ordering to -1, 0 or 1 so it can be checked with EXPECT_EQ.
int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

int cmp(const Value& a, const Value& b) { return sign(order_key(a).cmp(order_key(b))); }

// Mixed integer and real order stays exact above 2^53 and at the int64 limits. Text orders by
// bytes, so a multi-byte character sorts after ASCII, and a blob with an equal prefix sorts before
// the longer one. With the datetime flag, text is ordered by its instant, so 10:00+02:00 precedes
// 09:00 UTC; unparseable text gets cls 0.
TEST(Sort, KeysAndDatetimeOrdering) {
  EXPECT_EQ(cmp(Value::integer(9007199254740993), Value::real(9007199254740992.0)), 1);
  EXPECT_EQ(cmp(Value::real(-1e300), Value::integer(INT64_MIN)), -1);
  EXPECT_EQ(cmp(Value::real(1e300), Value::integer(INT64_MAX)), 1);
  EXPECT_EQ(cmp(Value::real(std::nan("")), Value::integer(1)), 0);
  EXPECT_EQ(cmp(Value::text("ab"), Value::text("abc")), -1);
  EXPECT_EQ(cmp(Value::text("a"), Value::text("\xc3\xa9")), -1);
  EXPECT_EQ(cmp(Value::blob({1, 2}), Value::blob({1})), 1);
  EXPECT_TRUE(SortKey{std::int64_t{2}} == SortKey{2.0});
  // datetime keys order differently written times by the instant.
  auto dt = [](const char* text, bool datetime) {
    return sort_key(Value::text(text), false, datetime);
  };
  EXPECT_EQ(sign(dt("2024-01-01T10:00:00+02:00", true).cmp(dt("2024-01-01 09:00:00", true))), -1);
  EXPECT_EQ(sign(dt("2024-01-01T10:00:00+02:00", false).cmp(dt("2024-01-01 09:00:00", false))), 1);
  EXPECT_EQ(dt("junk", true).cls, 0);
}

// A repeated name keeps the first name's position with the last value, and lookup is
// case-sensitive. get returns null for a missing name, while get_or_null returns a NULL value. set
// replaces a value in place or appends a new name at the end.
TEST(RowTest, LookupAndReplace) {
  Row row = Row::from_pairs(
      {{"a", Value::integer(1)}, {"b", Value::integer(2)}, {"a", Value::integer(3)}});
  EXPECT_EQ(row.size(), 2u);
  EXPECT_EQ(row.get("a")->as_integer(), 3);
  EXPECT_EQ(row.get("A"), nullptr);
  EXPECT_TRUE(row.get_or_null("c").is_null());
  row.set("c", Value::text("x"));
  row.set("b", Value::null());
  EXPECT_EQ(row.pairs()[0].first, "a");
  EXPECT_EQ(row.pairs()[2].first, "c");
  EXPECT_TRUE(row.get("b")->is_null());
}

// With a precomputed text_set on a copy of the IN expression, membership is an exact
// case-sensitive text match. A non-text value is false rather than converted, and a missing column
// gives null.
TEST(Eval, TextSetMembership) {
  auto stmt = parser::parse("SELECT * FROM t WHERE c IN ('x', 'y')");
  ASSERT_TRUE(stmt.ok());
  ast::Expr in = *stmt.value().select()->where_clause;
  in.text_set = std::make_shared<const ast::TextSet>(ast::TextSet{"x", "y"});
  EXPECT_EQ(eval_predicate(in, Row::from_pairs({{"c", Value::text("y")}})), Truth::True);
  EXPECT_EQ(eval_predicate(in, Row::from_pairs({{"c", Value::text("Y")}})), Truth::False);
  EXPECT_EQ(eval_predicate(in, Row::from_pairs({{"c", Value::integer(1)}})), Truth::False);
  EXPECT_EQ(eval_predicate(in, Row()), Truth::Null);
}

// Unbound parameters, excluded references, arithmetic, unary minus and lower() all evaluate to
// NULL, while a lower-case and is recognised. numeric_text gives a real with its decimal point and
// an empty string for text, even when the text is numeric.
TEST(Eval, UnboundAndUnknownNodesAreNull) {
  EXPECT_TRUE(eval_expr(ast::Expr::placeholder(), Row()).to_value().is_null());
  EXPECT_TRUE(eval_expr(ast::Expr::named_param("x"), Row()).to_value().is_null());
  EXPECT_TRUE(eval_expr(ast::Expr::excluded("x"), Row()).to_value().is_null());
  auto lit = [](int v) { return ast::Expr::literal(Value::integer(v)); };
  EXPECT_EQ(eval_predicate(ast::Expr::binop("+", lit(1), lit(1)), Row()), Truth::Null);
  EXPECT_EQ(eval_predicate(ast::Expr::binop("and", lit(1), lit(1)), Row()), Truth::True);
  EXPECT_TRUE(eval_expr(ast::Expr::unary("-", lit(1)), Row()).to_value().is_null());
  EXPECT_TRUE(eval_expr(ast::Expr::function("lower", {lit(1)}), Row()).to_value().is_null());
  EXPECT_EQ(numeric_text(Value::real(3.0)), "3.0");
  EXPECT_EQ(numeric_text(Value::text("3")), "");
}

}  // namespace
}  // namespace kelvoengine::eval
