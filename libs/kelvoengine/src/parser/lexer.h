#pragma once
// Lexer: one SQL statement text to a flat token sequence ending in one EOF token.
// Positions count Unicode scalar values, not bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvoengine/error.h"

namespace kelvoengine::lexer {

enum class TokenKind : std::uint8_t {
  Keyword = 0,
  Ident = 1,
  Integer = 2,
  Real = 3,
  String = 4,
  Blob = 5,
  Placeholder = 6,
  NamedParam = 7,
  Op = 8,
  Punct = 9,
  Eof = 10,
};

// The kind name printed in parser messages ("KEYWORD", "IDENT", ...).
std::string_view kind_name(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::Eof;
  // Keyword, Ident, String, Blob, NamedParam (without colon), Op, Punct: the text.
  std::string text;
  std::int64_t integer = 0;  // Integer
  double real = 0.0;         // Real

  // The token as text: the payload, ":name", decimal or shortest real, "?", "" for EOF.
  std::string display() const;
  bool is_word() const { return kind == TokenKind::Keyword || kind == TokenKind::Ident; }
  bool is_punct(char c) const {
    return kind == TokenKind::Punct && text.size() == 1 && text[0] == c;
  }
};

// The 55 reserved words, upper case.
bool is_keyword(std::string_view upper_word);

Result<std::vector<Token>> tokenize(std::string_view sql);

// The characters from `start` up to start + 20 (fewer at the end), as text.
std::string remainder(const std::u32string& chars, std::size_t start);

}  // namespace kelvoengine::lexer
