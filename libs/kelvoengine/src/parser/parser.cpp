/*
 * Parses one SQL statement of a restricted subset into an AST by recursive descent. parse()
 * tokenizes the input, picks a statement method from the first word, and then rejects set
 * operations and any tokens left over. The Parser holds the token vector with an Eof sentinel, a
 * cursor pos_, and two counters: depth_ for nested parentheses and calls, and logical_ops_ for
 * AND/OR operators across the whole statement. Expressions go through parse_or, parse_and,
 * parse_not, parse_comparison and parse_primary, and parentheses re-enter parse_or. DDL and
 * EXPLAIN are not parsed into structure: their tokens are rejoined as text under a kind label.
 * Unsupported features are rejected with messages that name them.
 */
#include "kelvoengine/parser/parser.h"

#include <algorithm>

#include "kelvoengine/text/ascii.h"
#include "kelvoengine/text/float_text.h"
#include "kelvoengine/text/hex.h"

namespace kelvoengine::parser {

using ast::Value;
using lexer::TokenKind;

namespace {

// Every parser error is built as an SQL error.
EngineError fail(std::string message) { return EngineError::sql(std::move(message)); }

std::string quoted(std::string_view value) { return "'" + std::string(value) + "'"; }

constexpr std::string_view kWindowMsg =
    "window functions (OVER) are not supported in this SQL subset";
constexpr std::string_view kInSubqueryMsg =
    "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead";

// Joins the display form of each token from `from` up to Eof with single spaces, keeping the
// original case and the quotes around strings; the tokens of "create table t(a)" give "create
// table t ( a )".
std::string join_display(const std::vector<Token>& tokens, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < tokens.size() && tokens[i].kind != TokenKind::Eof; ++i) {
    if (!out.empty()) out += ' ';
    out += tokens[i].display();
  }
  return out;
}

}  // namespace

// An odd digit count is rejected before decoding, and the message gives the digit count as the
// position: "abc" reports position 3.
Result<kelvobrain::codec::Bytes> decode_blob_digits(std::string_view digits) {
  if (digits.size() % 2 != 0)
    return err(fail("non-hexadecimal number found in fromhex() arg at position " +
                    std::to_string(digits.size())));
  // An empty optional means a character was not a hex digit.
  std::optional<kelvobrain::codec::Bytes> bytes = text::decode_hex(digits);
  if (!bytes) return err(fail("non-hexadecimal number found in fromhex() arg"));
  return std::move(*bytes);
}

// Gives the output column name for an unaliased literal in a SELECT list: integers print in
// decimal, reals in shortest form, text without its quotes (parse_primary has already removed
// them), and both NULL and blobs print as "NULL".
std::string literal_output_name(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Integer:
      return std::to_string(value.as_integer());
    case Value::Kind::Real:
      return text::shortest_real_text(value.as_real());
    case Value::Kind::Text:
      return value.as_text();
    case Value::Kind::Null:
    case Value::Kind::Blob:
      break;
  }
  return "NULL";
}

Result<Stmt> parse(std::string_view sql) {
  // ZV_TRY returns the lexer's error at once, so a lexing failure never reaches the Parser.
  auto tokens = ZV_TRY(lexer::tokenize(sql));
  Parser p(std::move(tokens));
  return p.parse();
}

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  // Makes sure the last token is Eof, so that peek and advance always have a valid final element,
  // even for a vector built by hand.
  if (tokens_.empty() || tokens_.back().kind != TokenKind::Eof) tokens_.push_back(Token{});
}

const Token& Parser::peek(std::size_t ahead) const {
  // Lookahead past the end is clamped to the final Eof token.
  return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
}

Token Parser::advance() {
  Token t = tokens_[pos_];
  // The cursor never moves past the last token, so further calls keep returning Eof.
  if (pos_ + 1 < tokens_.size()) ++pos_;
  return t;
}

bool Parser::word_at(std::size_t ahead, std::string_view word) const {
  const Token& t = peek(ahead);
  // Compares case-insensitively and accepts keywords and identifiers alike, so an identifier
  // spelled "count" still matches "COUNT".
  return t.is_word() && text::iequals_ascii(t.text, word);
}

bool Parser::at_keyword(std::initializer_list<std::string_view> words) const {
  if (!current().is_word()) return false;
  for (std::string_view w : words)
    if (text::iequals_ascii(current().text, w)) return true;
  return false;
}

bool Parser::matches_call(std::string_view name) const {
  return word_at(0, name) && punct_at(1, '(');
}

Result<void> Parser::expect(std::string_view word) {
  // Compares the current token's text case-insensitively, so it works for punctuation such as "("
  // and "=" as well as for words. The position in the message is a token index, not a character
  // offset.
  if (text::iequals_ascii(peek_value(), word)) {
    advance();
    return {};
  }
  return err(fail("expected '" + std::string(word) + "', got '" + peek_value() + "' at position " +
                  std::to_string(pos_)));
}

Result<std::string> Parser::expect_name() {
  if (current().is_word()) return advance().text;
  return err(fail("expected identifier or name, got " + std::string(kind_name(current().kind)) +
                  " (" + quoted(peek_value()) + ")"));
}

Result<std::int64_t> Parser::expect_integer() {
  if (current().kind == TokenKind::Integer) return advance().integer;
  return err(fail("expected token type INTEGER, got " + std::string(kind_name(current().kind)) +
                  " (" + quoted(peek_value()) + ")"));
}

Result<Stmt> Parser::parse() {
  // Also covers input made only of white space and comments, because the lexer then returns just
  // the Eof token.
  if (current().kind == TokenKind::Eof) return err(fail("empty SQL statement"));
  const std::string first = peek_value_upper();
  // A placeholder error; every branch below either replaces it or returns early.
  Result<Stmt> stmt = err(fail(""));
  if (first == "EXPLAIN") {
    stmt = parse_explain();
  } else if (first == "WITH") {
    return err(fail("CTEs (WITH ... AS) are not supported in this SQL subset"));
  } else if (first == "SELECT") {
    stmt = parse_select();
  } else if (first == "INSERT") {
    stmt = parse_insert();
  } else if (first == "UPDATE") {
    stmt = parse_update();
  } else if (first == "DELETE") {
    stmt = parse_delete();
  } else if (first == "CREATE" || first == "DROP" || first == "ALTER" || first == "PRAGMA") {
    stmt = parse_ddl();
  } else {
    return err(fail("unsupported statement type: " + quoted(peek_value())));
  }
  if (!stmt.ok()) return stmt;
  // Checked once the statement method has stopped, so "SELECT … UNION …" gets a specific message
  // instead of the trailing-tokens error.
  if (at_keyword({"UNION", "INTERSECT", "EXCEPT"}))
    return err(fail(peek_value_upper() +
                    " is not supported; set operations are outside the supported grammar"));
  if (current().kind != TokenKind::Eof)
    return err(fail("unexpected trailing tokens after statement: " + quoted(peek_value()) +
                    " at position " + std::to_string(pos_)));
  return stmt;
}

Result<Stmt> Parser::parse_explain() {
  advance();
  if (at_keyword({"QUERY"})) {
    advance();
    if (at_keyword({"PLAN"})) advance();
  }
  std::string text = join_display(tokens_, pos_);
  pos_ = tokens_.size() - 1;
  return Stmt{ast::DdlStmt{"pragma", std::move(text)}};
}

Result<Stmt> Parser::parse_ddl() {
  const std::string first = peek_value_upper();
  // The text starts at the first word, and everything after it is consumed without checking.
  std::string text = join_display(tokens_, pos_);
  pos_ = tokens_.size() - 1;
  std::string kind;
  if (first == "DROP") {
    kind = "drop_table";
  } else if (first == "ALTER") {
    // Searches the upper-cased joined text for whole space-separated words: "ALTER TABLE t RENAME
    // TO u" gives alter_rename_table, "ALTER TABLE t DROP COLUMN c" gives alter_drop_column, and
    // any other ALTER counts as adding a column.
    const std::string upper = text::ascii_upper(text);
    if (upper.find(" RENAME ") != std::string::npos)
      kind = "alter_rename_table";
    else if (upper.find(" DROP ") != std::string::npos)
      kind = "alter_drop_column";
    else
      kind = "alter_add_column";
  } else if (first == "CREATE") {
    // Splits off up to three space-separated words; "CREATE UNIQUE INDEX i ON t ( a )" gives
    // CREATE, UNIQUE, INDEX and so create_index, and any other CREATE is labelled create_table.
    std::vector<std::string_view> words;
    std::string_view rest = text;
    while (words.size() < 3) {
      std::size_t sp = rest.find(' ');
      words.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    auto word_is = [&](std::size_t i, std::string_view w) {
      return i < words.size() && text::iequals_ascii(words[i], w);
    };
    bool index = word_is(1, "INDEX") || (word_is(1, "UNIQUE") && word_is(2, "INDEX"));
    kind = index ? "create_index" : "create_table";
  } else {
    kind = "pragma";
  }
  return Stmt{ast::DdlStmt{std::move(kind), std::move(text)}};
}

// The select list decides which SelectStmt fields are filled, and the clauses after it are
// accepted only in this order: FROM, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT, OFFSET.
Result<Stmt> Parser::parse_select() {
  advance();  // SELECT
  if (at_keyword({"DISTINCT"})) return err(fail("DISTINCT is not supported in this SQL subset"));
  ast::SelectStmt s;

  // COUNT(*) [alias] standing alone: the token after it (and its alias) is not ",".
  auto lone_count_star = [&]() {
    if (!(word_at(0, "COUNT") && punct_at(1, '(') && punct_at(2, '*') && punct_at(3, ')')))
      return false;
    // Steps over an optional alias before looking for a comma. "COUNT(*) AS n FROM" leaves k at
    // FROM, so the count stands alone; "COUNT(*) n, a" leaves k at the comma, so the general list
    // path handles it.
    std::size_t k = 4;
    if (word_at(k, "AS"))
      k += 2;
    else if (peek(k).is_word() && !word_at(k, "FROM"))
      k += 1;
    return !punct_at(k, ',');
  };

  // "*" must be the whole list: after "SELECT *, a" the comma fails the FROM check.
  if (current().is_punct('*')) {
    advance();
    s.columns = {"*"};
  } else if (lone_count_star()) {
    for (int i = 0; i < 4; ++i) advance();
    s.aggregate = "count";
    s.aggregate_alias = ZV_TRY(parse_optional_alias());
  } else if ((word_at(0, "SUM") || word_at(0, "MIN") || word_at(0, "MAX")) && punct_at(1, '(')) {
    std::string fn = advance().text;
    for (char& c : fn) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    ZV_TRY(expect("("));
    s.aggregate = fn;
    s.aggregate_column = ZV_TRY(expect_name());
    ZV_TRY(expect(")"));
  } else {
    std::vector<SelectItem> items;
    items.push_back(ZV_TRY(parse_select_item()));
    while (at_punct()) {
      advance();
      items.push_back(ZV_TRY(parse_select_item()));
    }
    // A COUNT(*) anywhere in the list makes a grouped select, a list of only unaliased columns
    // makes a plain select, and anything else makes a list of expression projections.
    bool has_count = std::any_of(items.begin(), items.end(), [](const SelectItem& it) {
      return it.kind == SelectItem::Kind::CountStar;
    });
    bool plain = std::all_of(items.begin(), items.end(), [](const SelectItem& it) {
      return it.kind == SelectItem::Kind::Column && !it.alias;
    });
    if (has_count) {
      for (SelectItem& it : items) {
        if (it.kind == SelectItem::Kind::Expr)
          return err(fail(
              "a grouped COUNT(*) select list supports only plain columns beside the aggregate"));
        if (it.kind == SelectItem::Kind::Column) {
          // Each group item holds a kind, the output name and the source column; for COUNT(*) the
          // source is empty and the output name defaults to "COUNT(*)".
          s.group_items.push_back({"col", it.alias ? *it.alias : it.name, it.name});
        } else {
          std::string out = it.alias ? *it.alias : "COUNT(*)";
          s.group_items.push_back({"count", out, ""});
          s.count_alias = out;
        }
      }
    } else if (plain) {
      for (SelectItem& it : items) s.columns.push_back(std::move(it.name));
    } else {
      for (SelectItem& it : items) {
        if (it.kind == SelectItem::Kind::Column) {
          std::string out = it.alias ? *it.alias : it.name;
          s.select_exprs.push_back({std::move(out), Expr::column(std::move(it.name))});
        } else if (it.alias) {
          s.select_exprs.push_back({std::move(*it.alias), std::move(it.expr)});
        } else if (it.expr.kind == Expr::Kind::Literal) {
          std::string out = literal_output_name(it.expr.value);
          s.select_exprs.push_back({std::move(out), std::move(it.expr)});
        } else {
          // Any unaliased non-literal expression ends here; this includes a bare placeholder or
          // named parameter, not only COALESCE.
          return err(fail("a COALESCE projection requires an output name (use AS <name>)"));
        }
      }
    }
  }

  ZV_TRY(expect("FROM"));
  // Any word, including a keyword, is accepted as the table name.
  if (!current().is_word()) return err(fail("expected table name, got " + quoted(peek_value())));
  s.table = advance().text;
  if (at_keyword({"JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "CROSS", "FULL", "NATURAL"}))
    return err(fail("JOIN (" + peek_value() +
                    ") is not supported; only single-table queries are allowed"));
  s.where_clause = ZV_TRY(parse_where());
  // GROUP BY takes exactly one column, and HAVING accepts only "COUNT(*) <op> <integer>".
  if (at_keyword({"GROUP"})) {
    advance();
    ZV_TRY(expect("BY"));
    s.group_by = ZV_TRY(expect_name());
    if (at_keyword({"HAVING"})) {
      advance();
      ZV_TRY(expect("COUNT"));
      ZV_TRY(expect("("));
      ZV_TRY(expect("*"));
      ZV_TRY(expect(")"));
      const Token& op = current();
      static constexpr std::string_view kOps[] = {">", "<", "=", ">=", "<=", "!=", "<>"};
      if (op.kind != TokenKind::Op ||
          std::find(std::begin(kOps), std::end(kOps), op.text) == std::end(kOps))
        return err(
            fail("HAVING COUNT(*) expects a comparison operator, got " + quoted(peek_value())));
      // "<>" is stored as "!=", so only one spelling of inequality reaches the HAVING field.
      s.having_op = op.text == "<>" ? std::string("!=") : op.text;
      advance();
      s.having_value = ZV_TRY(expect_integer());
    }
  } else if (at_keyword({"HAVING"})) {
    return err(fail("HAVING without GROUP BY is not supported"));
  }
  if (at_keyword({"ORDER"})) {
    advance();
    ZV_TRY(expect("BY"));
    // Reads at most two sort keys; a third comma is left unconsumed and parse() then reports
    // trailing tokens.
    for (int key = 0; key < 2; ++key) {
      if (key == 1) {
        if (!at_punct()) break;
        advance();
      }
      ast::OrderKey k = ZV_TRY(parse_order_by_key());
      if (at_keyword({"DESC"})) {
        advance();
        k.descending = true;
      } else if (at_keyword({"ASC"})) {
        advance();
      }
      s.order_by.push_back(std::move(k));
    }
  }
  if (at_keyword({"LIMIT"})) {
    advance();
    // "?" sets a flag and leaves the numeric limit at its default; OFFSET is handled the same way.
    if (current().kind == TokenKind::Placeholder) {
      advance();
      s.limit_param = true;
    } else {
      s.limit = ZV_TRY(expect_integer());
    }
    if (at_keyword({"OFFSET"})) {
      advance();
      if (current().kind == TokenKind::Placeholder) {
        advance();
        s.offset_param = true;
      } else {
        s.offset = ZV_TRY(expect_integer());
      }
    }
  }
  return Stmt{std::move(s)};
}

// The order of the checks matters: COUNT( comes first, so COUNT(x) fails at expect("*"), then
// COALESCE, then literals, and only then a plain column name.
Result<SelectItem> Parser::parse_select_item() {
  SelectItem item;
  if (word_at(0, "COUNT") && punct_at(1, '(')) {
    advance();
    advance();
    ZV_TRY(expect("*"));
    ZV_TRY(expect(")"));
    item.kind = SelectItem::Kind::CountStar;
    item.alias = ZV_TRY(parse_optional_alias());
    return item;
  }
  if (matches_call("COALESCE")) {
    // The depth is raised before the arguments are parsed and lowered only on success; on an error
    // the whole parse stops anyway.
    ZV_TRY(enter_nesting());
    advance();
    auto args = ZV_TRY(parse_call_args());
    --depth_;
    if (args.size() != 2)
      return err(fail("COALESCE expects exactly 2 arguments, got " + std::to_string(args.size())));
    item.kind = SelectItem::Kind::Expr;
    item.expr = Expr::coalesce(std::move(args[0]), std::move(args[1]));
    item.alias = ZV_TRY(parse_optional_alias());
    return item;
  }
  const Token& t = current();
  bool literal_start = t.kind == TokenKind::Integer || t.kind == TokenKind::Real ||
                       t.kind == TokenKind::String || t.kind == TokenKind::Blob ||
                       t.kind == TokenKind::Placeholder || t.kind == TokenKind::NamedParam ||
                       (t.kind == TokenKind::Keyword && (text::iequals_ascii(t.text, "NULL") ||
                                                         text::iequals_ascii(t.text, "TRUE") ||
                                                         text::iequals_ascii(t.text, "FALSE")));
  if (literal_start) {
    item.kind = SelectItem::Kind::Expr;
    item.expr = ZV_TRY(parse_primary());
    item.alias = ZV_TRY(parse_optional_alias());
    return item;
  }
  item.name = ZV_TRY(expect_name());
  if (current().is_punct('(')) {
    // Skip the call to its balancing parenthesis to say what follows it.
    int open = 0;
    while (current().kind != TokenKind::Eof) {
      if (current().is_punct('('))
        ++open;
      else if (current().is_punct(')'))
        --open;
      advance();
      if (open == 0) break;
    }
    if (at_keyword({"OVER"})) return err(fail(std::string(kWindowMsg)));
    return err(
        fail("function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for "
             "aggregates, or COALESCE(col, lit)"));
  }
  item.kind = SelectItem::Kind::Column;
  item.alias = ZV_TRY(parse_optional_alias());
  return item;
}

Result<std::optional<std::string>> Parser::parse_optional_alias() {
  if (at_keyword({"AS"})) {
    advance();
    return std::optional<std::string>(ZV_TRY(expect_name()));
  }
  // A bare word right after the item becomes the alias unless it is FROM; keywords count as words
  // here.
  if (current().is_word() && !at_keyword({"FROM"}))
    return std::optional<std::string>(advance().text);
  return std::optional<std::string>();
}

Result<ast::OrderKey> Parser::parse_order_by_key() {
  ast::OrderKey key;
  // DATETIME(col) sets the datetime flag on the key; any other key must be one plain name.
  if (matches_call("DATETIME")) {
    advance();
    advance();
    key.column = ZV_TRY(expect_name());
    ZV_TRY(expect(")"));
    key.datetime = true;
    return key;
  }
  key.column = ZV_TRY(expect_name());
  return key;
}

Result<std::vector<std::string>> Parser::parse_name_list() {
  std::vector<std::string> names;
  // At least one name is required, and further names must be separated by commas.
  names.push_back(ZV_TRY(expect_name()));
  while (at_punct()) {
    advance();
    names.push_back(ZV_TRY(expect_name()));
  }
  return names;
}

// Accepts exactly one VALUES row. OR IGNORE or OR REPLACE sets a flag, and ON CONFLICT (cols)
// takes either DO NOTHING or DO UPDATE SET, where EXCLUDED.col is allowed.
Result<Stmt> Parser::parse_insert() {
  ZV_TRY(expect("INSERT"));
  ast::InsertStmt s;
  if (at_keyword({"OR"})) {
    advance();
    if (at_keyword({"IGNORE"})) {
      s.or_ignore = true;
    } else if (at_keyword({"REPLACE"})) {
      s.or_replace = true;
    } else {
      return err(fail("expected IGNORE or REPLACE after OR, got " + quoted(peek_value()) +
                      " at position " + std::to_string(pos_)));
    }
    advance();
  }
  ZV_TRY(expect("INTO"));
  s.table = ZV_TRY(expect_name());
  ZV_TRY(expect("("));
  s.columns = ZV_TRY(parse_name_list());
  ZV_TRY(expect(")"));
  ZV_TRY(expect("VALUES"));
  ZV_TRY(expect("("));
  // Each value is a primary expression; a comparison or AND/OR is possible only inside
  // parentheses.
  s.values.push_back(ZV_TRY(parse_primary()));
  while (at_punct()) {
    advance();
    s.values.push_back(ZV_TRY(parse_primary()));
  }
  ZV_TRY(expect(")"));
  if (at_keyword({"ON"})) {
    advance();
    ZV_TRY(expect("CONFLICT"));
    ZV_TRY(expect("("));
    s.conflict_target = ZV_TRY(parse_name_list());
    ZV_TRY(expect(")"));
    ZV_TRY(expect("DO"));
    if (at_keyword({"NOTHING"})) {
      advance();
      s.conflict_action = "nothing";
    } else if (at_keyword({"UPDATE"})) {
      advance();
      s.conflict_action = "update";
      ZV_TRY(expect("SET"));
      s.conflict_sets = ZV_TRY(parse_set_clauses(true));
    } else {
      return err(fail("expected NOTHING or UPDATE after DO, got " + quoted(peek_value())));
    }
  }
  return Stmt{std::move(s)};
}

Result<Stmt> Parser::parse_update() {
  ZV_TRY(expect("UPDATE"));
  ast::UpdateStmt s;
  s.table = ZV_TRY(expect_name());
  ZV_TRY(expect("SET"));
  s.sets = ZV_TRY(parse_set_clauses(false));
  s.where_clause = ZV_TRY(parse_where());
  return Stmt{std::move(s)};
}

Result<Stmt> Parser::parse_delete() {
  ZV_TRY(expect("DELETE"));
  ZV_TRY(expect("FROM"));
  ast::DeleteStmt s;
  s.table = ZV_TRY(expect_name());
  s.where_clause = ZV_TRY(parse_where());
  return Stmt{std::move(s)};
}

// At least one "name = value" pair is required, and the loop continues as long as a comma follows
// a value.
Result<std::vector<ast::SetClause>> Parser::parse_set_clauses(bool allow_excluded) {
  std::vector<ast::SetClause> sets;
  while (true) {
    std::string name = ZV_TRY(expect_name());
    ZV_TRY(expect("="));
    Expr rhs = ZV_TRY(parse_set_rhs(allow_excluded));
    sets.emplace_back(std::move(name), std::move(rhs));
    if (!at_punct()) break;
    advance();
  }
  return sets;
}

Result<Expr> Parser::parse_set_rhs(bool allow_excluded) {
  // EXCLUDED.col is accepted only in an ON CONFLICT update; anywhere else EXCLUDED goes to
  // parse_primary, which rejects it.
  if (allow_excluded && current().kind == TokenKind::Keyword &&
      text::iequals_ascii(current().text, "EXCLUDED")) {
    advance();
    ZV_TRY(expect("."));
    return Expr::excluded(ZV_TRY(expect_name()));
  }
  return parse_primary();
}

Result<std::optional<Expr>> Parser::parse_where() {
  if (!at_keyword({"WHERE"})) return std::optional<Expr>();
  advance();
  return std::optional<Expr>(ZV_TRY(parse_or()));
}

// OR binds more loosely than AND, which binds more loosely than NOT.
Result<Expr> Parser::parse_or() { return parse_logical_chain("OR", &Parser::parse_and); }

Result<Expr> Parser::parse_and() { return parse_logical_chain("AND", &Parser::parse_not); }

// Builds a left-leaning tree: "a=1 OR b=2 OR c=3" becomes OR(OR(a=1, b=2), c=3). Each operator is
// counted against the statement-wide limit before it is consumed.
Result<Expr> Parser::parse_logical_chain(std::string_view op, Result<Expr> (Parser::*operand)()) {
  Expr left = ZV_TRY((this->*operand)());
  while (at_keyword({op})) {
    ZV_TRY(count_logical_op());
    advance();
    Expr right = ZV_TRY((this->*operand)());
    left = Expr::binop(std::string(op), std::move(left), std::move(right));
  }
  return left;
}

Result<Expr> Parser::parse_not() {
  if (at_keyword({"NOT"})) {
    advance();
    // A single NOT applies to one comparison.
    return Expr::unary("NOT", ZV_TRY(parse_comparison()));
  }
  return parse_comparison();
}

// Allows at most one operator after the left operand, and the right side is always a primary, so a
// comparison is never the operand of another comparison without parentheses.
Result<Expr> Parser::parse_comparison() {
  Expr left = ZV_TRY(parse_primary());
  if (at_keyword({"OVER"})) return err(fail(std::string(kWindowMsg)));
  if (at_keyword({"IS"})) {
    advance();
    bool negated = false;
    if (at_keyword({"NOT"})) {
      advance();
      negated = true;
    }
    ZV_TRY(expect("NULL"));
    return Expr::is_null(std::move(left), negated);
  }
  if (at_keyword({"IN"})) {
    advance();
    return parse_in_list(std::move(left));
  }
  // NOT IN is represented as a NOT applied to an IN-list expression.
  if (at_keyword({"NOT"}) && word_at(1, "IN")) {
    advance();
    advance();
    return Expr::unary("NOT", ZV_TRY(parse_in_list(std::move(left))));
  }
  if (at_keyword({"LIKE"})) {
    advance();
    return Expr::binop("LIKE", std::move(left), ZV_TRY(parse_primary()));
  }
  // NOT LIKE stays a single binary operator named "NOT LIKE".
  if (at_keyword({"NOT"}) && word_at(1, "LIKE")) {
    advance();
    advance();
    return Expr::binop("NOT LIKE", std::move(left), ZV_TRY(parse_primary()));
  }
  // Any operator token is kept with its own spelling; "<>" is not normalized here, unlike in
  // HAVING.
  if (current().kind == TokenKind::Op) {
    std::string op = advance().text;
    return Expr::binop(std::move(op), std::move(left), ZV_TRY(parse_primary()));
  }
  return left;
}

Result<Expr> Parser::parse_in_list(Expr operand) {
  ZV_TRY(expect("("));
  if (at_keyword({"SELECT"})) return err(fail(std::string(kInSubqueryMsg)));
  auto items = ZV_TRY(parse_in_items());
  ZV_TRY(expect(")"));
  return Expr::in_list(std::move(operand), std::move(items));
}

Result<std::vector<Expr>> Parser::parse_in_items() {
  std::vector<Expr> items;
  items.push_back(ZV_TRY(parse_primary()));
  while (at_punct()) {
    advance();
    if (at_keyword({"SELECT"})) return err(fail(std::string(kInSubqueryMsg)));
    items.push_back(ZV_TRY(parse_primary()));
    // The size is checked after each push, so the first item beyond kMaxInItems raises the error.
    if (items.size() > kMaxInItems)
      return err(
          fail("IN list exceeds maximum allowed size of 1000; reduce the number of items or use a "
               "temporary table"));
  }
  return items;
}

// "(" primary ("," primary)* ")" after a call's name.
Result<std::vector<Expr>> Parser::parse_call_args() {
  ZV_TRY(expect("("));
  std::vector<Expr> args;
  args.push_back(ZV_TRY(parse_primary()));
  while (at_punct()) {
    advance();
    args.push_back(ZV_TRY(parse_primary()));
  }
  ZV_TRY(expect(")"));
  return args;
}

Result<void> Parser::enter_nesting() {
  // Only parentheses and the COALESCE and DATETIME calls raise depth_, and each lowers it again
  // once its closing ")" has been parsed.
  if (depth_ >= kMaxDepth)
    return err(fail("expression nesting depth exceeds maximum of 50; simplify the predicate"));
  ++depth_;
  return {};
}

Result<void> Parser::count_logical_op() {
  // The counter is incremented before the check and is never reset, so the limit applies to all
  // AND/OR operators in the statement together.
  if (++logical_ops_ > kMaxLogicalOps)
    return err(fail("expression has more than 1000 AND/OR operators; simplify the predicate"));
  return {};
}

Result<Expr> Parser::parse_primary() {
  // t stays bound to the starting token even after advance(), so every test on t must happen
  // before the token is consumed.
  const Token& t = current();
  switch (t.kind) {
    case TokenKind::Integer:
      return Expr::literal(Value::integer(advance().integer));
    case TokenKind::Real:
      return Expr::literal(Value::real(advance().real));
    case TokenKind::String: {
      std::string text = advance().text;
      // Only the surrounding quotes are removed; backslash escapes stay in the text, so 'a\'b'
      // gives a\'b.
      if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
        text = text.substr(1, text.size() - 2);
      return Expr::literal(Value::text(std::move(text)));
    }
    case TokenKind::Blob: {
      std::string text = advance().text;  // x'...'
      // The lexer guarantees an x' prefix and a closing quote: "x'0aF1'" has size 7, so substr(2,
      // 4) gives "0aF1".
      std::string_view digits = std::string_view(text).substr(2, text.size() - 3);
      return Expr::literal(Value::blob(ZV_TRY(decode_blob_digits(digits))));
    }
    case TokenKind::Placeholder:
      advance();
      return Expr::placeholder();
    case TokenKind::NamedParam:
      return Expr::named_param(advance().text);
    default:
      break;
  }
  if (t.is_punct('(')) {
    ZV_TRY(enter_nesting());
    advance();
    if (at_keyword({"SELECT"})) return err(fail("subquery is not supported in this SQL subset"));
    Expr inner = ZV_TRY(parse_or());
    ZV_TRY(expect(")"));
    --depth_;
    return inner;
  }
  if (t.kind == TokenKind::Keyword) {
    if (text::iequals_ascii(t.text, "NULL")) {
      advance();
      return Expr::literal(Value::null());
    }
    if (text::iequals_ascii(t.text, "TRUE")) {
      advance();
      // TRUE and FALSE become the integers 1 and 0; there is no separate boolean value.
      return Expr::literal(Value::integer(1));
    }
    if (text::iequals_ascii(t.text, "FALSE")) {
      advance();
      return Expr::literal(Value::integer(0));
    }
  }
  if (matches_call("COALESCE")) {
    // Counted as nesting too, so that nested calls cannot exhaust the stack.
    ZV_TRY(enter_nesting());
    advance();
    auto args = ZV_TRY(parse_call_args());
    --depth_;
    if (args.size() != 2)
      return err(fail("COALESCE expects exactly 2 arguments, got " + std::to_string(args.size())));
    return Expr::coalesce(std::move(args[0]), std::move(args[1]));
  }
  if (matches_call("DATETIME")) {
    ZV_TRY(enter_nesting());
    advance();
    auto args = ZV_TRY(parse_call_args());
    --depth_;
    // DATETIME takes one or more arguments of any count, and the function name is stored in lower
    // case.
    return Expr::function("datetime", std::move(args));
  }
  if (t.kind == TokenKind::Keyword && text::iequals_ascii(t.text, "EXCLUDED"))
    return err(fail("unexpected keyword EXCLUDED in expression context"));
  if (t.is_word()) {
    std::string name = advance().text;
    // A qualified "t.col" becomes one column name containing the dot; only one qualifier level is
    // read.
    if (current().is_punct('.')) {
      advance();
      name += "." + ZV_TRY(expect_name());
      return Expr::column(std::move(name));
    }
    if (at_keyword({"OVER"})) return err(fail(std::string(kWindowMsg)));
    return Expr::column(std::move(name));
  }
  // Reached by operators, by punctuation other than "(", and by Eof, for example when an
  // expression ends too early.
  return err(fail("unexpected token " + quoted(peek_value()) + " in expression"));
}

}  // namespace kelvoengine::parser
