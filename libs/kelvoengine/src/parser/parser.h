#pragma once
// Recursive-descent parser for the engine's SQL subset: tokens to one statement tree.
// Schema statements and PRAGMA are only classified and re-assembled as text.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvoengine/error.h"
#include "kelvoengine/parser/ast.h"
#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/ascii.h"

namespace kelvoengine::parser {

using ast::Expr;
using ast::Stmt;
using lexer::Token;

// Deepest nesting of parenthesised sub-expressions and calls.
inline constexpr int kMaxDepth = 50;
// Longest IN list.
inline constexpr std::size_t kMaxInItems = 1000;
// Most AND/OR operators in one statement. Chains are left-deep trees, and everything that
// walks a tree recurses, so this bounds the stack a hostile statement can claim.
inline constexpr int kMaxLogicalOps = 1000;

// One item of a general SELECT list.
struct SelectItem {
  enum class Kind { Column, CountStar, Expr };
  Kind kind = Kind::Column;
  std::string name;  // Column
  ast::Expr expr;    // Expr
  std::optional<std::string> alias;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens);

  Result<Stmt> parse();

 private:
  // Token operations.
  const Token& current() const { return tokens_[pos_]; }
  const Token& peek(std::size_t ahead) const;
  Token advance();
  std::string peek_value() const { return current().display(); }
  std::string peek_value_upper() const { return text::ascii_upper(peek_value()); }
  bool at_keyword(std::initializer_list<std::string_view> words) const;
  bool word_at(std::size_t ahead, std::string_view word) const;
  bool at_punct() const { return current().is_punct(','); }
  bool punct_at(std::size_t ahead, char c) const { return peek(ahead).is_punct(c); }
  bool matches_call(std::string_view name) const;
  Result<void> expect(std::string_view word);
  Result<std::string> expect_name();
  Result<std::int64_t> expect_integer();

  // Grammar.
  Result<Stmt> parse_select();
  Result<Stmt> parse_insert();
  Result<Stmt> parse_update();
  Result<Stmt> parse_delete();
  Result<Stmt> parse_ddl();
  Result<Stmt> parse_explain();
  Result<SelectItem> parse_select_item();
  Result<std::optional<std::string>> parse_optional_alias();
  Result<ast::OrderKey> parse_order_by_key();
  Result<std::vector<std::string>> parse_name_list();
  Result<std::vector<ast::SetClause>> parse_set_clauses(bool allow_excluded);
  Result<Expr> parse_set_rhs(bool allow_excluded);
  Result<std::optional<Expr>> parse_where();
  Result<Expr> parse_or();
  Result<Expr> parse_and();
  // `operand` (op `operand`)*, left-associative.
  Result<Expr> parse_logical_chain(std::string_view op, Result<Expr> (Parser::*operand)());
  Result<Expr> parse_not();
  Result<Expr> parse_comparison();
  Result<Expr> parse_in_list(Expr operand);
  Result<std::vector<Expr>> parse_in_items();
  Result<std::vector<Expr>> parse_call_args();
  Result<Expr> parse_primary();
  Result<void> enter_nesting();
  Result<void> count_logical_op();

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int logical_ops_ = 0;
};

// Tokenizes and parses one statement.
Result<Stmt> parse(std::string_view sql);

// Output column name of an unaliased literal in a SELECT list.
std::string literal_output_name(const ast::Value& value);

// Hexadecimal digits to bytes, as a blob literal is decoded.
Result<kelvobrain::codec::Bytes> decode_blob_digits(std::string_view digits);

}  // namespace kelvoengine::parser
