/*
 * Renders parsed or bound expressions as compact S-expressions so a test can compare a whole tree
 * with one string: operators and functions head a parenthesised list of their args, while leaves
 * print as literals, placeholders or column names.
 */
#pragma once
// Test helper: compact S-expression text of expressions and statements.

#include <string>

#include "kelvoengine/parser/ast.h"
#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/float_text.h"

namespace kelvoengine::testing {

inline std::string show_value(const ast::Value& v) {
  switch (v.kind()) {
    case ast::Value::Kind::Null:
      return "NULL";
    case ast::Value::Kind::Integer:
      return std::to_string(v.as_integer());
    case ast::Value::Kind::Real:
      // Reals carry an "r" prefix, so 3.0 shows as r3 and stays distinct from the integer 3.
      return "r" + text::shortest_real_text(v.as_real());
    case ast::Value::Kind::Text:
      return "'" + v.as_text() + "'";
    case ast::Value::Kind::Blob: {
      std::string out = "x'";
      static const char* hex = "0123456789ABCDEF";
      for (auto b : v.as_blob()) {
        // Upper-case hex with the high nibble first: byte 0xAB prints as AB.
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
      }
      return out + "'";
    }
  }
  return "?";
}

inline std::string show(const ast::Expr& e) {
  using K = ast::Expr::Kind;
  auto list = [&](std::string head, std::size_t from) {
    for (std::size_t i = from; i < e.args.size(); ++i) head += " " + show(e.args[i]);
    return "(" + head + ")";
  };
  switch (e.kind) {
    case K::Literal:
      return show_value(e.value);
    case K::Placeholder:
      return "?";
    case K::NamedParam:
      return ":" + e.text;
    case K::Column:
      return e.text;
    case K::Excluded:
      return "excluded." + e.text;
    case K::BinOp:
      // Operators use their own text as the head, so a = 1 shows as (= a 1).
      return list(e.text, 0);
    case K::Unary:
      return list(e.text, 0);
    case K::IsNull:
      return list(e.negated ? "NOTNULL" : "ISNULL", 0);
    case K::InList:
      return list("IN", 0);
    case K::Coalesce:
      return list("COALESCE", 0);
    case K::Function:
      return list(e.text, 0);
  }
  return "?";
}

}  // namespace kelvoengine::testing
