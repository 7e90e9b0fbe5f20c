#pragma once
// Catalog: the in-memory schema (tables, columns, declared indexes, CREATE texts, root
// pages), the type-affinity rules, and the schema answers for PRAGMA and sqlite_master.
// DDL text is re-tokenized and walked here; a failing statement changes nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvoengine/error.h"
#include "kelvoengine/parser/ast.h"
#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/ascii.h"

namespace kelvoengine::catalog {

using ast::Value;
using kelvobrain::codec::Bytes;

struct ColumnMeta {
  std::string name;
  std::string type;  // affinity: INTEGER, REAL, TEXT, BLOB or NUMERIC
  std::optional<Value> default_value;
  bool nullable = true;
  bool pk = false;
};

struct IndexMeta {
  std::string name;
  std::string column;
  bool partial = false;
  bool unique = false;
};

struct CreateIndexDecl {
  std::string table;
  std::string name;
  std::string column;
  bool if_not_exists = false;
  bool partial = false;
  bool unique = false;
};

struct SchemaRow {
  std::string type;  // "table" or "index"
  std::string name;
  std::string tbl_name;
  std::int64_t rootpage = 0;
  Value sql;
};

struct TableInfoRow {
  std::int64_t cid = 0;
  std::string name;
  std::string type;
  std::int64_t notnull = 0;
  Value dflt_value;
  std::int64_t pk = 0;
};

struct IndexListRow {
  std::int64_t seq = 0;
  std::string name;
  std::int64_t unique = 0;
  std::string origin = "c";
  std::int64_t partial = 0;
};

// A cursor over the tokens of one DDL text.
class Walker {
 public:
  explicit Walker(std::vector<lexer::Token> tokens) : tokens_(std::move(tokens)) {}
  static Result<Walker> over(std::string_view sql);

  const lexer::Token& current() const { return tokens_[std::min(pos_, last())]; }
  const lexer::Token& peek_token(std::size_t ahead) const {
    return tokens_[std::min(pos_ + ahead, last())];
  }
  bool at_end() const { return current().kind == lexer::TokenKind::Eof; }
  std::string peek_raw() const { return current().display(); }
  std::string peek_upper() const { return text::ascii_upper(peek_raw()); }
  // A word that can be a declared type (not a separator or a constraint keyword).
  bool peek_is_type_token() const;
  void advance() {
    if (pos_ < last()) ++pos_;
  }
  // Consumes the current token when its upper-cased value is `word`.
  Result<void> expect(std::string_view word);
  // Skips up to and including the next parenthesised group (nesting counted).
  void skip_group();

 private:
  std::size_t last() const { return tokens_.size() - 1; }
  std::vector<lexer::Token> tokens_;
  std::size_t pos_ = 0;
};

class Catalog {
 public:
  using Columns = std::vector<ColumnMeta>;

  // Tables in creation order.
  std::vector<std::pair<std::string, Columns>> tables;
  std::map<std::string, std::vector<IndexMeta>> indexes;
  std::map<std::string, std::string> table_sql;
  std::map<std::string, std::uint64_t> rootpages;

  // Applies a schema statement by kind; other statements and kinds change nothing.
  Result<void> apply_ddl(const ast::Stmt& stmt);
  Result<void> apply_create_table(std::string_view sql);
  Result<void> apply_add_column(std::string_view sql);
  Result<void> apply_drop_column(std::string_view sql);
  Result<void> apply_rename_table(std::string_view sql);
  Result<void> apply_drop_table(std::string_view sql);
  Result<void> apply_create_index(std::string_view sql);
  static Result<CreateIndexDecl> parse_create_index(std::string_view sql);

  bool has_table(std::string_view table) const { return find_table(table) != nullptr; }
  bool has_index(std::string_view table, std::string_view index_name) const;
  // The table's columns, or nullptr when it does not exist.
  const Columns* columns(std::string_view table) const { return find_table(table); }
  Result<std::vector<std::string>> column_names(std::string_view table) const;
  Result<std::vector<TableInfoRow>> table_info(std::string_view table) const;
  std::vector<IndexListRow> index_list(std::string_view table) const;
  std::set<std::string> indexed_columns(std::string_view table) const;
  void set_rootpage(const std::string& table, std::uint64_t page) { rootpages[table] = page; }
  std::vector<SchemaRow> sqlite_master_rows() const;

 private:
  const Columns* find_table(std::string_view table) const;
  Columns* find_table(std::string_view table);
};

// Affinity name of a declared column type.
std::string affinity_for(std::string_view declared_type);
// The value as stored in a column of the given affinity.
Value coerce_affinity(Value value, std::string_view affinity);
// The value of the DEFAULT token(s) at the walker, consumed.
Value parse_default(Walker& walker);
// The CREATE TABLE text with its table name replaced when it equals `old_name` (ASCII
// case ignored); every other character kept.
std::string rewrite_ddl_table_name(std::string_view sql, std::string_view old_name,
                                   std::string_view new_name);
// "catalog: unknown table \"t\"" plus an optional context suffix.
EngineError unknown_table(std::string_view table, std::string_view suffix = {});

}  // namespace kelvoengine::catalog
