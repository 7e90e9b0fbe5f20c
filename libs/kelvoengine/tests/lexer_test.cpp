/*
 * Checks the SQL tokenizer by flattening each token stream into one line of "KIND:display" pairs,
 * or into the error's display text, and comparing that line with an expected string. Most cases
 * live in one parameterized table. The separate tests look at the numeric payloads of tokens and
 * at how error quotes are cut by character count. They also cover malformed UTF-8 and the
 * shortest-text formatting of reals that token display relies on.
 */
#include "kelvoengine/parser/lexer.h"

#include <gtest/gtest.h>

#include <string>

#include "kelvoengine/error.h"
#include "kelvoengine/text/float_text.h"

namespace kelvoengine::lexer {
namespace {

// Tokens as "KIND:display" joined by spaces, or "error: message".
std::string lex(std::string_view sql) {
  auto r = tokenize(sql);
  // Failures and successes both become plain strings, so a single expected column in the table can
  // hold either one.
  if (!r.ok()) return "error: " + r.error().display();
  std::string out;
  for (const Token& t : r.value()) {
    if (!out.empty()) out += ' ';
    out += std::string(kind_name(t.kind));
    // Eof is printed by kind alone, so every successful stream ends in a bare "EOF", even for
    // empty or comment-only input.
    if (t.kind != TokenKind::Eof) out += ":" + t.display();
  }
  return out;
}

struct Case {
  const char* sql;
  const char* expected;
};

class LexerTable : public ::testing::TestWithParam<Case> {};

TEST_P(LexerTable, Tokens) {
  // The SQL is streamed into the failure message so a broken row names its own input.
  EXPECT_EQ(lex(GetParam().sql), GetParam().expected) << GetParam().sql;
}

// Some rows pin down edges worth knowing. "a==b" yields a single "=" operator. 9223372036854775807
// is the largest accepted integer and one more is rejected. "'it''s'" lexes as two strings,
// because a doubled quote is not an escape but a backslash is. "1e5" is an integer followed by a
// word. Non-ASCII spaces count as whitespace, while non-ASCII letters do not start a word.
INSTANTIATE_TEST_SUITE_P(
    Cases, LexerTable,
    ::testing::Values(
        Case{"", "EOF"}, Case{"   ", "EOF"}, Case{"-- note", "EOF"},
        Case{"SELECT 1 -- c\n", "KEYWORD:SELECT INTEGER:1 EOF"},
        Case{"\t\r\n\v\f\u00a0\u3000x", "IDENT:x EOF"}, Case{"select", "KEYWORD:select EOF"},
        Case{"Key", "KEYWORD:Key EOF"}, Case{"distinct", "IDENT:distinct EOF"},
        Case{"autoincrement", "KEYWORD:autoincrement EOF"},
        Case{"a<=b", "IDENT:a OP:<= IDENT:b EOF"}, Case{"a==b", "IDENT:a OP:= IDENT:b EOF"},
        Case{"a<>b", "IDENT:a OP:<> IDENT:b EOF"}, Case{"a!=b", "IDENT:a OP:!= IDENT:b EOF"},
        Case{"a<b>=c>d", "IDENT:a OP:< IDENT:b OP:>= IDENT:c OP:> IDENT:d EOF"},
        Case{"a!b", "error: unexpected token near: \"!b\""},
        Case{"9223372036854775807", "INTEGER:9223372036854775807 EOF"},
        Case{"9223372036854775808", "error: invalid integer literal: \"9223372036854775808\""},
        Case{"-1", "error: unexpected token near: \"-1\""}, Case{"1.5", "REAL:1.5 EOF"},
        Case{"2.0", "REAL:2 EOF"}, Case{"0.1", "REAL:0.1 EOF"},
        Case{"1.x", "INTEGER:1 PUNCT:. IDENT:x EOF"}, Case{"1.", "INTEGER:1 PUNCT:. EOF"},
        Case{"1e5", "INTEGER:1 IDENT:e5 EOF"}, Case{".5", "PUNCT:. INTEGER:5 EOF"},
        Case{"?1", "PLACEHOLDER:? INTEGER:1 EOF"}, Case{"'a\\'b'", "STRING:'a\\'b' EOF"},
        Case{"'it''s'", "STRING:'it' STRING:'s' EOF"}, Case{"'h\u00e9'", "STRING:'h\u00e9' EOF"},
        Case{"'abc", "error: unexpected token near: \"'abc\""},
        Case{"'ab\\", "error: unexpected token near: \"'ab\\\\\""}, Case{"x''", "BLOB:x'' EOF"},
        Case{"X'0aFF'", "BLOB:X'0aFF' EOF"}, Case{"x'abc'", "BLOB:x'abc' EOF"},
        Case{"x'0g'", "IDENT:x STRING:'0g' EOF"}, Case{"xy'00'", "IDENT:xy STRING:'00' EOF"},
        Case{"[my col]", "IDENT:my col EOF"}, Case{"[select]", "IDENT:select EOF"},
        Case{"[]", "error: unexpected token near: \"[]\""},
        Case{"[abc", "error: unexpected token near: \"[abc\""}, Case{":id", "NAMED_PARAM::id EOF"},
        Case{":_a1", "NAMED_PARAM::_a1 EOF"},
        Case{": id", "error: unexpected token near: \": id\""},
        Case{":1", "error: unexpected token near: \":1\""},
        Case{":", "error: unexpected token near: \":\""},
        Case{"\"a\"", "error: unexpected token near: \"\\\"a\\\"\""},
        Case{"`a`", "error: unexpected token near: \"`a`\""},
        Case{"a + b", "error: unexpected token near: \"+ b\""},
        Case{"\u00e9t\u00e9", "error: unexpected token near: \"\u00e9t\u00e9\""},
        Case{"SELECT a FROM t;", "KEYWORD:SELECT IDENT:a KEYWORD:FROM IDENT:t PUNCT:; EOF"},
        Case{"(*,.;)", "PUNCT:( PUNCT:* PUNCT:, PUNCT:. PUNCT:; PUNCT:) EOF"},
        Case{"%abcdefghijklmnopqrstuvwxyz0123",
             "error: unexpected token near: \"%abcdefghijklmnopqrs\""},
        Case{"/\n\t", "error: unexpected token near: \"/\\n\\t\""}));

// "x'00" has no closing quote: x is a word and the quote starts an unterminated string.
TEST(Lexer, UnclosedBlobFallsBackToWordThenString) {
  // The blob form needs a closing quote. Without one, "x" lexes as a word and the rest becomes an
  // unterminated string, so only "'00" is quoted.
  auto r = tokenize("x'00");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "unexpected token near: \"'00\"");
}

TEST(Lexer, RealAndIntegerPayloads) {
  // The last literal is too big for any 64-bit integer, yet it still lexes as a REAL because it
  // has a fractional part.
  auto r = tokenize("12 3.25 00.5 99999999999999999999.5");
  ASSERT_TRUE(r.ok());
  const auto& t = r.value();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].integer, 12);
  EXPECT_EQ(t[1].real, 3.25);
  EXPECT_EQ(t[2].real, 0.5);
  EXPECT_EQ(t[3].real, 99999999999999999999.5);
  // The display uses shortest real text, so the value prints as the nearest double, 1e20, written
  // out in full digits.
  EXPECT_EQ(t[3].display(), "100000000000000000000");
}

TEST(Lexer, ErrorIsCutToTwentyCharactersCountingScalars) {
  // 30 two-byte characters after the bad one: the quote holds 20 characters, not bytes.
  std::string sql = "|";
  // é is two bytes in UTF-8, so this appends 60 bytes. The expected quote is "|" plus 19 é, which
  // is 20 characters.
  for (int i = 0; i < 30; ++i) sql += "\u00e9";
  std::string expect = "|";
  for (int i = 0; i < 19; ++i) expect += "\u00e9";
  auto r = tokenize(sql);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "unexpected token near: \"" + expect + "\"");
  EXPECT_EQ(r.error().kind, EngineError::Kind::Sql);
}

TEST(Lexer, MalformedUtf8IsRejectedNotCrashed) {
  // The length 9 is passed explicitly: 7 bytes of "SELECT " plus the two invalid bytes. Each
  // invalid byte shows as U+FFFD in the message.
  auto r = tokenize(std::string("SELECT \xff\xfe", 9));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "unexpected token near: \"\uFFFD\uFFFD\"");
}

TEST(Lexer, ShortestRealText) {
  // Output is always fixed notation with no exponent. 1e20 prints as 21 digits and 1e-7 as seven
  // decimal places.
  EXPECT_EQ(text::shortest_real_text(1e20), "100000000000000000000");
  EXPECT_EQ(text::shortest_real_text(1e-7), "0.0000001");
  EXPECT_EQ(text::shortest_real_text(0.30000000000000004), "0.30000000000000004");
  EXPECT_EQ(text::shortest_real_text(-2.5), "-2.5");
}

}  // namespace
}  // namespace kelvoengine::lexer
