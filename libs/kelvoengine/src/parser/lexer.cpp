/*
 * Turns one SQL statement into a flat token list that always ends in a single Eof token. The input
 * is decoded lossily from UTF-8 into code points, so every index and the 20-character error
 * excerpt count code points, not bytes. A single cursor moves left to right: white space and "--"
 * comments are skipped, and the first character picks the rule for punctuation, operators,
 * parameters, numbers, quoted strings, hex blobs, bracketed names or words. Words become keywords
 * only when their upper-cased form is in the fixed table. Any character no rule accepts stops the
 * scan with an error quoting the text from that point.
 */
#include "kelvoengine/parser/lexer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "kelvoengine/text/ascii.h"
#include "kelvoengine/text/float_text.h"
#include "kelvoengine/text/white_space.h"
#include "support/utf8.h"

namespace kelvoengine::lexer {
namespace {

// Stored in upper case and matched exactly, so callers must upper-case a word before looking it
// up; the declared size must equal the number of entries.
constexpr std::array<std::string_view, 55> kKeywords = {
    "SELECT",   "INSERT", "UPDATE",  "DELETE",   "FROM",          "WHERE",
    "AND",      "OR",     "NOT",     "IS",       "NULL",          "IN",
    "LIKE",     "LIMIT",  "INTO",    "VALUES",   "SET",           "ON",
    "CONFLICT", "DO",     "NOTHING", "EXCLUDED", "CREATE",        "TABLE",
    "IF",       "EXISTS", "INDEX",   "ALTER",    "ADD",           "COLUMN",
    "PRAGMA",   "BEGIN",  "COMMIT",  "ROLLBACK", "INTEGER",       "TEXT",
    "REAL",     "BLOB",   "PRIMARY", "KEY",      "AUTOINCREMENT", "UNIQUE",
    "DEFAULT",  "ORDER",  "BY",      "ASC",      "DESC",          "COUNT",
    "SUM",      "MIN",    "MAX",     "IGNORE",   "REPLACE",       "TRUE",
    "FALSE"};

// Only ASCII counts as a letter or digit here, so a non-ASCII letter outside quotes or brackets
// never starts a word and ends in the final "unexpected token" error.
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_start(char32_t c) { return is_ascii_alpha(c) || c == '_'; }
bool is_word_char(char32_t c) { return is_word_start(c) || is_ascii_digit(c); }
bool is_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The characters [begin, end) as ASCII text; callers only pass ASCII runs.
std::string ascii_slice(const std::u32string& s, std::size_t begin, std::size_t end) {
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) out.push_back(static_cast<char>(s[i]));
  return out;
}

// Only kind and text are set; the integer and real payloads keep their zero defaults until the
// caller fills them in.
Token make(TokenKind kind, std::string text = {}) {
  Token t;
  t.kind = kind;
  t.text = std::move(text);
  return t;
}

// Quotes at most 20 code points starting at `at`, so a long statement gives a short message.
EngineError unexpected_near(const std::u32string& chars, std::size_t at) {
  return EngineError::sql("unexpected token near: " + debug_quote(remainder(chars, at)));
}

// Digits[.digits] as a double; an out-of-range result is infinity (overflow) or zero.
double parse_real_text(const std::string& text) {
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)ptr;
  // The text holds only digits and an optional fraction, so the range error is decided by the
  // integer part: a non-zero digit before the dot means overflow and gives infinity, for example a
  // 400-digit "1000…"; an integer part of only zeros means underflow and gives 0.0.
  if (ec == std::errc::result_out_of_range) {
    bool big = false;
    for (char c : text) {
      if (c == '.') break;
      if (c != '0') big = true;
    }
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return v;
}

}  // namespace

// The return after the switch covers a value that matches no enumerator.
std::string_view kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Keyword:
      return "KEYWORD";
    case TokenKind::Ident:
      return "IDENT";
    case TokenKind::Integer:
      return "INTEGER";
    case TokenKind::Real:
      return "REAL";
    case TokenKind::String:
      return "STRING";
    case TokenKind::Blob:
      return "BLOB";
    case TokenKind::Placeholder:
      return "PLACEHOLDER";
    case TokenKind::NamedParam:
      return "NAMED_PARAM";
    case TokenKind::Op:
      return "OP";
    case TokenKind::Punct:
      return "PUNCT";
    case TokenKind::Eof:
      return "EOF";
  }
  return "EOF";
}

// Integer and Real tokens carry no text, because the lexer builds them with an empty text, so they
// are rendered from their numeric fields instead.
std::string Token::display() const {
  switch (kind) {
    case TokenKind::Integer:
      return std::to_string(integer);
    case TokenKind::Real:
      return text::shortest_real_text(real);
    case TokenKind::Placeholder:
      return "?";
    case TokenKind::NamedParam:
      return ":" + text;
    case TokenKind::Eof:
      return {};
    default:
      return text;
  }
}

// A linear scan of the 55 entries with a case-sensitive comparison.
bool is_keyword(std::string_view upper_word) {
  for (std::string_view k : kKeywords)
    if (k == upper_word) return true;
  return false;
}

// Returns an empty string when start is at or past the end; otherwise it encodes up to 20 code
// points back to UTF-8.
std::string remainder(const std::u32string& chars, std::size_t start) {
  if (start >= chars.size()) return {};
  std::size_t len = std::min<std::size_t>(20, chars.size() - start);
  return support::utf8::encode(std::u32string_view(chars).substr(start, len));
}

Result<std::vector<Token>> tokenize(std::string_view sql) {
  const std::u32string chars = support::utf8::decode_lossy(sql);
  const std::size_t n = chars.size();
  std::vector<Token> out;
  std::size_t i = 0;
  // Returns 0 past the end, so a one-character lookahead never reads out of range.
  auto at = [&](std::size_t k) -> char32_t { return k < n ? chars[k] : 0; };
  while (i < n) {
    const char32_t c = chars[i];
    if (text::is_white_space(c)) {
      ++i;
      continue;
    }
    // The comment runs up to the newline, and the newline itself is then skipped as white space. A
    // lone "-" has no rule anywhere below, so it reaches the final error; negative numbers are
    // therefore not lexed.
    if (c == '-' && at(i + 1) == '-' && i + 1 < n) {
      while (i < n && chars[i] != '\n') ++i;
      continue;
    }
    switch (c) {
      case '(':
      case ')':
      // "*" is punctuation rather than an operator, and the parser checks it with is_punct('*')
      // both for SELECT * and for COUNT(*).
      case '*':
      case ',':
      case '.':
      case ';':
        out.push_back(make(TokenKind::Punct, std::string(1, static_cast<char>(c))));
        ++i;
        continue;
      case '<':
        // One character of lookahead chooses between "<=", "<>" and a plain "<".
        if (i + 1 < n && (chars[i + 1] == '=' || chars[i + 1] == '>')) {
          out.push_back(make(TokenKind::Op, chars[i + 1] == '=' ? "<=" : "<>"));
          i += 2;
        } else {
          out.push_back(make(TokenKind::Op, "<"));
          ++i;
        }
        continue;
      case '=':
        out.push_back(make(TokenKind::Op, "="));
        // Both "=" and "==" produce the same "=" operator token.
        i += (i + 1 < n && chars[i + 1] == '=') ? 2 : 1;
        continue;
      case '>':
        if (i + 1 < n && chars[i + 1] == '=') {
          out.push_back(make(TokenKind::Op, ">="));
          i += 2;
        } else {
          out.push_back(make(TokenKind::Op, ">"));
          ++i;
        }
        continue;
      case '!':
        if (i + 1 < n && chars[i + 1] == '=') {
          out.push_back(make(TokenKind::Op, "!="));
          i += 2;
          continue;
        }
        // "!" is valid only as part of "!="; on its own it is an error.
        return err(unexpected_near(chars, i));
      case '?':
        out.push_back(make(TokenKind::Placeholder));
        ++i;
        continue;
      case ':': {
        // The name after ":" must start with a letter or underscore, so ":1" is an error; the
        // token text leaves out the colon.
        if (i + 1 >= n || !is_word_start(chars[i + 1])) return err(unexpected_near(chars, i));
        std::size_t j = i + 1;
        while (j < n && is_word_char(chars[j])) ++j;
        out.push_back(make(TokenKind::NamedParam, ascii_slice(chars, i + 1, j)));
        i = j;
        continue;
      }
      default:
        break;
    }
    // The only number forms are digits with an optional ".digits"; there is no sign or exponent.
    // "1." gives Integer 1 followed by Punct ".", and ".5" gives Punct "." followed by Integer 5.
    if (is_ascii_digit(c)) {
      std::size_t j = i;
      while (j < n && is_ascii_digit(chars[j])) ++j;
      // A dot counts as part of the number only when at least one digit follows it.
      if (j + 1 < n && chars[j] == '.' && is_ascii_digit(chars[j + 1])) {
        std::size_t k = j + 1;
        while (k < n && is_ascii_digit(chars[k])) ++k;
        std::string text = ascii_slice(chars, i, k);
        Token t = make(TokenKind::Real);
        t.real = parse_real_text(text);
        out.push_back(std::move(t));
        i = k;
        continue;
      }
      std::string text = ascii_slice(chars, i, j);
      std::int64_t v = 0;
      // from_chars fails on values above the int64 range, for example 9223372036854775808, and
      // that becomes an "invalid integer literal" error.
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || ptr != text.data() + text.size())
        return err(EngineError::sql("invalid integer literal: " + debug_quote(text)));
      Token t = make(TokenKind::Integer);
      t.integer = v;
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    // A backslash skips the next character, so \' does not close the string. The token text keeps
    // its surrounding quotes and escapes exactly as written, and the parser strips the quotes.
    if (c == '\'') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (chars[j] == '\\') {
          // A backslash as the last character moves j past n; the loop then ends with closed still
          // false.
          j += 2;
          continue;
        }
        if (chars[j] == '\'') {
          closed = true;
          break;
        }
        ++j;
      }
      // The error excerpt starts at the opening quote.
      if (!closed) return err(unexpected_near(chars, i));
      out.push_back(make(TokenKind::String,
                         support::utf8::encode(std::u32string_view(chars).substr(i, j + 1 - i))));
      i = j + 1;
      continue;
    }
    // A blob needs x' (either case), then hex digits only, then a closing quote. The token keeps
    // the prefix and quotes, for example "X'0aF1'". The digit count is not checked here; the
    // parser checks it.
    if ((c == 'x' || c == 'X') && at(i + 1) == '\'' && i + 1 < n) {
      std::size_t j = i + 2;
      while (j < n && is_hex_digit(chars[j])) ++j;
      if (j < n && chars[j] == '\'') {
        out.push_back(make(TokenKind::Blob, ascii_slice(chars, i, j + 1)));
        i = j + 1;
        continue;
      }
      // Not a pure hex literal: the x is an ordinary word.
    }
    // The bracket contents become the identifier exactly as written and may include spaces or
    // non-ASCII characters; "[]" and a missing "]" are errors.
    if (c == '[') {
      std::size_t j = i + 1;
      while (j < n && chars[j] != ']') ++j;
      if (j >= n || j == i + 1) return err(unexpected_near(chars, i));
      out.push_back(make(TokenKind::Ident, support::utf8::encode(std::u32string_view(chars).substr(
                                               i + 1, j - i - 1))));
      i = j + 1;
      continue;
    }
    if (is_word_start(c)) {
      std::size_t j = i;
      while (j < n && is_word_char(chars[j])) ++j;
      std::string word = ascii_slice(chars, i, j);
      // The token keeps the word's original case; only the classification uses the upper-cased
      // copy.
      TokenKind kind = is_keyword(text::ascii_upper(word)) ? TokenKind::Keyword : TokenKind::Ident;
      out.push_back(make(kind, std::move(word)));
      i = j;
      continue;
    }
    return err(unexpected_near(chars, i));
  }
  // Added on success only, so the parser can rely on exactly one Eof at the end.
  out.push_back(make(TokenKind::Eof));
  return out;
}

}  // namespace kelvoengine::lexer
