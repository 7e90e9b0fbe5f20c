#pragma once
// Syntax tree of one statement. Trees are plain values: copying deep-clones them, except
// an IN list's pre-built text set, which copies share.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kelvobrain/value.h"

namespace kelvoengine::ast {

using kelvobrain::codec::Value;
using TextSet = std::unordered_set<std::string>;

struct Expr {
  // Exactly these variants, in this order.
  enum class Kind : std::uint8_t {
    Literal,
    Placeholder,
    NamedParam,
    Column,
    Excluded,
    BinOp,
    Unary,
    IsNull,
    InList,
    Coalesce,
    Function,
  };

  Kind kind = Kind::Literal;
  Value value;  // Literal
  // NamedParam, Column, Excluded: the name. BinOp, Unary: the operator. Function: its name.
  std::string text;
  // BinOp: left, right. Unary, IsNull: the operand. InList: the operand, then the items.
  // Coalesce, Function: the arguments.
  std::vector<Expr> args;
  bool negated = false;  // IsNull: IS NOT NULL
  // InList: the texts of a long all-text bound list, shared between clones.
  std::shared_ptr<const TextSet> text_set;

  static Expr literal(Value v);
  static Expr placeholder();
  static Expr named_param(std::string name);
  static Expr column(std::string name);
  static Expr excluded(std::string name);
  static Expr binop(std::string op, Expr left, Expr right);
  static Expr unary(std::string op, Expr operand);
  static Expr is_null(Expr operand, bool negated);
  static Expr in_list(Expr operand, std::vector<Expr> items);
  static Expr coalesce(Expr a, Expr b);
  static Expr function(std::string name, std::vector<Expr> args);

  // Accessors by variant; the caller has checked the kind.
  const std::string& name() const { return text; }
  const std::string& op() const { return text; }
  const Expr& left() const { return args[0]; }
  const Expr& right() const { return args[1]; }
  const Expr& operand() const { return args[0]; }
  std::span<const Expr> items() const { return std::span<const Expr>(args).subspan(1); }
};

struct SelectExpr {
  std::string name;
  Expr expr;
};

struct GroupSelectItem {
  std::string kind;    // "col" or "count"
  std::string output;  // alias, else column name, else "COUNT(*)"
  std::string column;  // empty for "count"
};

struct OrderKey {
  std::string column;
  bool datetime = false;
  bool descending = false;
};

struct SelectStmt {
  std::string table;
  std::vector<std::string> columns;
  std::vector<SelectExpr> select_exprs;
  std::vector<GroupSelectItem> group_items;
  std::optional<std::string> aggregate;
  std::optional<std::string> aggregate_column;
  std::optional<std::string> aggregate_alias;
  std::optional<std::string> count_alias;
  std::optional<std::string> group_by;
  std::optional<std::string> having_op;
  std::optional<std::int64_t> having_value;
  std::optional<Expr> where_clause;
  std::vector<OrderKey> order_by;  // at most two
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  bool limit_param = false;
  bool offset_param = false;
};

using SetClause = std::pair<std::string, Expr>;

struct InsertStmt {
  std::string table;
  std::vector<std::string> columns;
  std::vector<Expr> values;
  bool or_ignore = false;
  bool or_replace = false;
  std::vector<std::string> conflict_target;
  std::optional<std::string> conflict_action;  // "nothing" or "update"
  std::vector<SetClause> conflict_sets;
};

struct UpdateStmt {
  std::string table;
  std::vector<SetClause> sets;
  std::optional<Expr> where_clause;
};

struct DeleteStmt {
  std::string table;
  std::optional<Expr> where_clause;
};

// Schema statements, PRAGMA and EXPLAIN: a kind and the re-assembled text.
struct DdlStmt {
  std::string kind;
  std::string sql;
};

struct Stmt {
  enum class Kind : std::uint8_t { Select, Insert, Update, Delete, Ddl };
  std::variant<SelectStmt, InsertStmt, UpdateStmt, DeleteStmt, DdlStmt> node;

  Kind kind() const { return static_cast<Kind>(node.index()); }
  const SelectStmt* select() const { return std::get_if<SelectStmt>(&node); }
  const InsertStmt* insert() const { return std::get_if<InsertStmt>(&node); }
  const UpdateStmt* update() const { return std::get_if<UpdateStmt>(&node); }
  const DeleteStmt* del() const { return std::get_if<DeleteStmt>(&node); }
  const DdlStmt* ddl() const { return std::get_if<DdlStmt>(&node); }
};

}  // namespace kelvoengine::ast
