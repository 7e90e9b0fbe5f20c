#pragma once
// Shapes of a bound WHERE clause that an index can answer, and the columns an expression
// reads. Every matcher is conservative: a shape it does not recognise gives nothing, and
// callers evaluate the whole WHERE again on every fetched row.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvoengine/eval/equal_values.h"
#include "kelvoengine/eval/eval.h"
#include "kelvoengine/parser/ast.h"

namespace kelvoengine::exec {

using ast::Expr;
using ast::Value;

// WHERE is exactly id = 'text' (or ==, either side): the text.
std::optional<std::string> extract_id_eq(const Expr& where);
// WHERE is exactly id IN ('a', 'b', ...), every item a Text literal: the texts in order.
std::optional<std::vector<std::string>> extract_id_in(const Expr& where);

// One equality a declared-index column must meet: `column = value` or an item of
// `column IN (...)`.
struct IndexedEquality {
  std::string column;
  Value value;
  eval::EqualForm form = eval::EqualForm::Comparison;
};
// Equalities on declared-index columns that bound every matching row: column IN (literals),
// column = literal, an AND with one collecting side (left first), an OR whose both sides
// collect. Nothing unless collection succeeded with >= 1 equality. `whole` is true when the
// equalities are the whole WHERE (no AND side was left out): a row meeting one of them
// passes the WHERE.
struct IndexedEqualities {
  std::vector<IndexedEquality> equalities;
  bool whole = true;
};
std::optional<IndexedEqualities> indexed_in_columns(const Expr& where,
                                                    const std::set<std::string>& indexed);

// Every column name the expression reads, first occurrence order.
void collect_expr_columns(const Expr& expr, std::vector<std::string>& out);
std::vector<std::string> predicate_columns(const Expr& where);

// A WHERE made only of AND-ed `column > 'text'` / `column >= 'text'` terms on this column:
// the order key to stop a descending top-k at (the largest of the texts; a numeric text
// bounds as the number it stands for, since numeric column values can match it).
std::optional<eval::OrderKey> strict_ordered_lower_bound(const Expr& where,
                                                         std::string_view column);
// The greatest of the `column > literal` / `column >= literal` terms of the WHERE's AND
// tree, as an order key (numeric texts as numbers); nothing when there is none.
std::optional<eval::OrderKey> ordered_walk_lower_bound(const Expr* where, std::string_view column);

// "=", "==", "!=", "<>", "<", ">", "<=", ">=" over two integers; any other operator false.
bool compare_int(std::string_view op, std::int64_t a, std::int64_t b);

}  // namespace kelvoengine::exec
