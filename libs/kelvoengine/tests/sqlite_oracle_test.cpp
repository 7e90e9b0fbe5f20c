// Generated expressions checked against SQLite where the engine's rules and SQLite's agree:
// three-valued logic, same-class comparisons (exact integer/real), LIKE over ASCII, IN,
// COALESCE, the NULL < number < text < blob order, and datetime() of plain ISO texts.
// Where the engine deliberately differs (text truth, text/number conversion, LIKE over
// bytes, day-of-month normalisation) the generator stays out.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ast_show.h"
#include "kelvoengine/eval/eval.h"
#include "kelvoengine/parser/parser.h"

namespace kelvoengine::eval {
namespace {

// Xorshift generator: three shift-and-xor steps on a 64-bit state give the same sequence for the
// same seed, so any failing input repeats.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // Takes next() modulo n, giving 0..n-1, so n must be positive.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // Returns a reference into v, which must not be empty.
    return v[below(static_cast<int>(v.size()))];
  }

 private:
  std::uint64_t s_;
};

class Sqlite {
 public:
  // Each Sqlite object owns its own in-memory database, which the destructor closes.
  Sqlite() { sqlite3_open(":memory:", &db_); }
  ~Sqlite() { sqlite3_close(db_); }
  // The single value of "SELECT <expr>" rendered like show_value, or "error".
  std::string value(const std::string& expr) {
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT " + expr;
    // A statement SQLite refuses to prepare gives "error", as does a step that yields no row.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error";
    std::string out = "error";
    if (sqlite3_step(st) == SQLITE_ROW) {
      // Only NULL, integer and text results are rendered; real and blob results become "other".
      switch (sqlite3_column_type(st, 0)) {
        case SQLITE_NULL:
          out = "NULL";
          break;
        case SQLITE_INTEGER:
          out = std::to_string(sqlite3_column_int64(st, 0));
          break;
        case SQLITE_TEXT:
          // Text is wrapped in single quotes as it stands, with no escaping of quotes inside it.
          out = "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "'";
          break;
        default:
          out = "other";
          break;
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  // Row order of "SELECT v FROM (values...) ORDER BY v" as indexes into `values`.
  std::vector<int> order(const std::vector<std::string>& values) {
    // Each value becomes a row tagged with its position. For {"2", "'a'"} this builds: SELECT i
    // FROM (SELECT 0 AS i, 2 AS v UNION ALL SELECT 1 AS i, 'a' AS v) ORDER BY v, i.
    std::string sql = "SELECT i FROM (";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) sql += " UNION ALL ";
      sql += "SELECT " + std::to_string(i) + " AS i, " + values[i] + " AS v";
    }
    // Ordering by i after v breaks ties by input position, the same tie-break the stable_sort in
    // OrderOfMixedValues gives.
    sql += ") ORDER BY v, i";
    sqlite3_stmt* st = nullptr;
    std::vector<int> out;
    // If preparation fails the result is empty, and the comparison against the engine's order then
    // fails.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Our truth of a condition as SQLite renders it: 1, 0 or NULL.
std::string ours_condition(const std::string& cond) {
  // The condition is parsed inside a WHERE clause by the engine's own parser. It is evaluated
  // against an empty Row, since generated conditions contain only literals.
  auto stmt = parser::parse("SELECT * FROM t WHERE " + cond);
  if (!stmt.ok()) return "parse error: " + stmt.error().display();
  Truth t = eval_predicate(*stmt.value().select()->where_clause, Row());
  return t == Truth::True ? "1" : t == Truth::False ? "0" : "NULL";
}

class Gen {
 public:
  explicit Gen(Rng& rng) : rng_(rng) {}

  std::string num() {
    static const std::vector<std::string> atoms = {"0",
                                                   "1",
                                                   "2",
                                                   "3",
                                                   "2.5",
                                                   "0.0",
                                                   "1.0",
                                                   "NULL",
                                                   "TRUE",
                                                   "FALSE",
                                                   "9007199254740993",
                                                   "9007199254740992.0",
                                                   "9223372036854775807",
                                                   "0.1",
                                                   "3.0"};
    return rng_.pick(atoms);
  }
  std::string text() {
    static const std::vector<std::string> atoms = {"'abc'", "'ABC'", "'a'",   "''",   "'ab'",
                                                   "'b'",   "'aBc'", "'abd'", "NULL", "'a_c'"};
    return rng_.pick(atoms);
  }
  std::string pattern() {
    // A pattern holds up to four characters, drawn from letters of both cases and the wildcards %
    // and _; zero characters gives the empty pattern ''.
    static const char alphabet[] = {'a', 'b', 'c', 'A', 'B', '%', '_'};
    std::string p = "'";
    for (int n = rng_.below(5); n > 0; --n) p += alphabet[rng_.below(7)];
    return p + "'";
  }
  std::string op() {
    static const std::vector<std::string> ops = {"=", "==", "!=", "<>", "<", "<=", ">", ">="};
    return rng_.pick(ops);
  }
  std::string list(bool numbers) {
    std::string out = "(";
    // A list holds one to four items and is never empty.
    for (int n = rng_.below(4) + 1; n > 0; --n) {
      out += numbers ? num() : text();
      if (n > 1) out += ", ";
    }
    return out + ")";
  }
  std::string atom() {
    // Nine atom forms are equally likely; the last compares a blob with text, which exercises the
    // cross-class order.
    switch (rng_.below(9)) {
      case 0:
        return num() + " " + op() + " " + num();
      case 1:
        return text() + " " + op() + " " + text();
      case 2:
        return text() + (rng_.below(2) ? " NOT" : "") + " LIKE " + pattern();
      case 3:
        return num() + (rng_.below(2) ? " NOT" : "") + " IN " + list(true);
      case 4:
        return text() + (rng_.below(2) ? " NOT" : "") + " IN " + list(false);
      case 5:
        return (rng_.below(2) ? num() : text()) + " IS " + (rng_.below(2) ? "NOT " : "") + "NULL";
      case 6:
        return "COALESCE(" + num() + ", " + num() + ") " + op() + " " + num();
      case 7:
        return num();
      default:
        return "x'00' " + op() + " " + text();
    }
  }
  std::string condition(int depth) {
    // depth caps the nesting: at 0 the result is always an atom, otherwise one time in three.
    // condition(3) therefore nests at most three levels of NOT, AND and OR.
    if (depth == 0 || rng_.below(3) == 0) return atom();
    switch (rng_.below(3)) {
      case 0:
        return "NOT (" + condition(depth - 1) + ")";
      case 1:
        return "(" + condition(depth - 1) + ") AND (" + condition(depth - 1) + ")";
      default:
        return "(" + condition(depth - 1) + ") OR (" + condition(depth - 1) + ")";
    }
  }

 private:
  Rng& rng_;
};

TEST(SqliteOracle, GeneratedConditions) {
  Sqlite db;
  Rng rng(0x5eed5eedULL);
  Gen gen(rng);
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 3000; ++i) {
    const std::string cond = gen.condition(3);
    // The CASE yields 1 when cond is true, 0 when its negation is true, and NULL when neither
    // holds, which are the three strings ours_condition returns.
    const std::string truth = "CASE WHEN (" + cond + ") THEN 1 WHEN NOT (" + cond + ") THEN 0 END";
    const std::string ours = ours_condition(cond);
    // The assertion stops at the first mismatch and prints the condition that caused it.
    ASSERT_EQ(ours, db.value(truth)) << cond;
    ++outcomes[ours];
  }
  // The generator reaches all three truth values, each often.
  EXPECT_GT(outcomes["1"], 500);
  EXPECT_GT(outcomes["0"], 500);
  EXPECT_GT(outcomes["NULL"], 300);
}

TEST(SqliteOracle, DatetimeOfIsoTexts) {
  Sqlite db;
  Rng rng(0xda7eULL);
  // Days per month in a common year; February is raised to 29 below for leap years.
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int i = 0; i < 3000; ++i) {
    // Years run from 1000 to 9999, so %04d always gives four digits.
    const int year = 1000 + rng.below(9000);
    const int month = 1 + rng.below(12);
    // Gregorian rule: a year divisible by 4 but not by 100, or divisible by 400, is a leap year.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int dim = month == 2 && leap ? 29 : kDays[month - 1];
    // Bias toward month ends and starts, where offsets carry.
    const int day = rng.below(3) == 0 ? dim : (rng.below(2) ? 1 : 1 + rng.below(dim));
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    std::string s = text;
    // Four times in five a time is added, after a space or a T, with optional seconds, an optional
    // .123 fraction, and then Z, a signed hh:mm offset, or nothing.
    if (rng.below(5) != 0) {
      std::snprintf(text, sizeof text, "%c%02d:%02d", rng.below(2) ? ' ' : 'T', rng.below(24),
                    rng.below(60));
      s += text;
      if (rng.below(2)) {
        std::snprintf(text, sizeof text, ":%02d", rng.below(60));
        s += text;
        if (rng.below(3) == 0) s += ".123";
      }
      switch (rng.below(4)) {
        case 0:
          s += "Z";
          break;
        case 1: {
          // Offset hours run from 0 to 13 and minutes from 0 to 59, so an offset can move the
          // result across a day, month or year boundary.
          std::snprintf(text, sizeof text, "%c%02d:%02d", rng.below(2) ? '+' : '-', rng.below(14),
                        rng.below(60));
          s += text;
          break;
        }
        default:
          break;
      }
    }
    // The engine's result is rendered with show_value so it can be compared as text with SQLite's
    // rendering.
    const std::string ours = testing::show_value(datetime_scalar(Value::text(s)));
    ASSERT_EQ(ours, db.value("datetime('" + s + "')")) << s;
  }
}

TEST(SqliteOracle, OrderOfMixedValues) {
  Sqlite db;
  Rng rng(0x0bdeULL);
  struct Lit {
    std::string sql;
    Value value;
  };
  const std::vector<Lit> pool = {
      {"NULL", Value::null()},
      {"0", Value::integer(0)},
      {"2", Value::integer(2)},
      {"2.5", Value::real(2.5)},
      {"9007199254740993", Value::integer(9007199254740993)},
      {"9007199254740992.0", Value::real(9007199254740992.0)},
      {"'a'", Value::text("a")},
      {"'B'", Value::text("B")},
      {"'ab'", Value::text("ab")},
      {"''", Value::text("")},
      {"x'00'", Value::blob({0})},
      {"x''", Value::blob({})},
      {"x'0001'", Value::blob({0, 1})},
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<Lit> picked;
    // Each round picks two to nine literals, with repeats allowed, so ties occur.
    for (int n = 2 + rng.below(8); n > 0; --n) picked.push_back(rng.pick(pool));
    std::vector<std::string> sql;
    for (const Lit& l : picked) sql.push_back(l.sql);
    std::vector<int> ours(picked.size());
    for (std::size_t i = 0; i < ours.size(); ++i) ours[i] = static_cast<int>(i);
    // stable_sort keeps equal values in input order, matching the ORDER BY v, i tie-break in
    // Sqlite::order.
    std::stable_sort(ours.begin(), ours.end(), [&](int a, int b) {
      return sort_key(picked[a].value, false, false).cmp(sort_key(picked[b].value, false, false)) <
             0;
    });
    ASSERT_EQ(ours, db.order(sql));
  }
}

}  // namespace
}  // namespace kelvoengine::eval
