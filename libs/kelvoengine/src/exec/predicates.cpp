/*
 * Recognises the WHERE shapes an index can answer by walking the bound expression tree: an exact
 * id equality or id IN list, equalities on declared-index columns gathered through AND and OR, and
 * lower bounds on one column from AND-ed > and >= terms. collect_indexed_in and walk_bounds do the
 * recursion over the tree. The public functions wrap them and turn a failed or empty collection
 * into nothing.
 */
#include "kelvoengine/exec/predicates.h"

#include <algorithm>

#include "kelvoengine/parser/lexer.h"
#include "kelvoengine/text/ascii.h"
#include "kelvoengine/text/numeric.h"

namespace kelvoengine::exec {

using text::iequals_ascii;

namespace {

bool is_eq(const std::string& op) { return op == "=" || op == "=="; }
// Operator names match case-insensitively, so "and" counts as "AND"; is_eq compares exactly.
bool is_binop(const Expr& e, std::string_view op) {
  return e.kind == Expr::Kind::BinOp && text::iequals_ascii(e.op(), op);
}
bool is_column(const Expr& e, std::string_view name) {
  return e.kind == Expr::Kind::Column && e.name() == name;
}
bool is_text_literal(const Expr& e) { return e.kind == Expr::Kind::Literal && e.value.is_text(); }

// Appends the equalities that bound every matching row of e and returns true. Callers resize back
// to their mark to drop whatever a failed branch appended.
bool collect_indexed_in(const Expr& e, const std::set<std::string>& indexed,
                        std::vector<IndexedEquality>& out, bool& whole) {
  if (e.kind == Expr::Kind::InList && e.operand().kind == Expr::Kind::Column &&
      indexed.count(e.operand().name())) {
    const auto items = e.items();
    // One non-literal item makes the whole IN unusable. An IN list with no items returns true but
    // appends nothing.
    if (!std::all_of(items.begin(), items.end(),
                     [](const Expr& i) { return i.kind == Expr::Kind::Literal; }))
      return false;
    for (const Expr& i : items)
      out.push_back({e.operand().name(), i.value, eval::EqualForm::InList});
    return true;
  }
  if (e.kind == Expr::Kind::BinOp && is_eq(e.op())) {
    const Expr& l = e.left();
    const Expr& r = e.right();
    if (l.kind == Expr::Kind::Column && indexed.count(l.name()) && r.kind == Expr::Kind::Literal) {
      out.push_back({l.name(), r.value, eval::EqualForm::Comparison});
      return true;
    }
    if (r.kind == Expr::Kind::Column && indexed.count(r.name()) && l.kind == Expr::Kind::Literal) {
      out.push_back({r.name(), l.value, eval::EqualForm::Comparison});
      return true;
    }
    return false;
  }
  // One side of an AND already bounds every row, so the first side that collects is enough, and
  // the other side is left out; this is why whole becomes false. Example: x > 1 AND a = 5, with a
  // indexed, fails on the left, resets, then yields a = 5.
  if (is_binop(e, "AND")) {
    whole = false;
    const std::size_t mark = out.size();
    if (collect_indexed_in(e.left(), indexed, out, whole)) return true;
    out.resize(mark);
    if (collect_indexed_in(e.right(), indexed, out, whole)) return true;
    out.resize(mark);
    return false;
  }
  // An OR needs both sides, since a row may match either one: a = 1 OR b IN (2, 3) gives three
  // equalities, and if one side fails, both are dropped.
  if (is_binop(e, "OR")) {
    const std::size_t mark = out.size();
    if (collect_indexed_in(e.left(), indexed, out, whole) &&
        collect_indexed_in(e.right(), indexed, out, whole))
      return true;
    out.resize(mark);
    return false;
  }
  return false;
}

// The order key a comparison literal bounds from: numeric texts become numbers, whose class
// sorts before every text, so the bound never skips a row the comparison would accept.
eval::OrderKey bound_key(const Value& literal) {
  // Integer parsing is tried first, so '10' bounds as integer 10 and '1.5' as real 1.5; any other
  // text stays text.
  if (literal.is_text()) {
    if (auto i = numeric::parse_i64(literal.as_text())) return eval::order_key(Value::integer(*i));
    if (auto d = numeric::parse_f64(literal.as_text())) return eval::order_key(Value::real(*d));
  }
  return eval::order_key(literal);
}

bool is_lower_bound_term(const Expr& e, std::string_view column) {
  return e.kind == Expr::Kind::BinOp && (e.op() == ">" || e.op() == ">=") &&
         is_column(e.left(), column) && e.right().kind == Expr::Kind::Literal;
}

void walk_bounds(const Expr& e, std::string_view column, std::optional<eval::OrderKey>& best) {
  if (is_binop(e, "AND")) {
    walk_bounds(e.left(), column, best);
    walk_bounds(e.right(), column, best);
    return;
  }
  // Only terms with the column on the left count. Null literals and non-AND nodes such as OR give
  // no bound.
  if (!is_lower_bound_term(e, column) || e.right().value.is_null()) return;
  eval::OrderKey k = bound_key(e.right().value);
  // The largest key wins because every AND term must hold: a > 'b' AND a >= 'd' bounds from 'd'.
  if (!best || k.cmp(*best) > 0) best = std::move(k);
}

bool strict_terms(const Expr& e, std::string_view column) {
  if (is_binop(e, "AND")) return strict_terms(e.left(), column) && strict_terms(e.right(), column);
  // Any leaf that is not a text-literal lower bound on this column, an OR node included, rejects
  // the whole WHERE.
  return is_lower_bound_term(e, column) && is_text_literal(e.right());
}

}  // namespace

std::optional<std::string> extract_id_eq(const Expr& where) {
  // Only a top-level equality counts: id = 'x' AND y = 1 is not recognised.
  if (where.kind != Expr::Kind::BinOp || !is_eq(where.op())) return std::nullopt;
  if (is_column(where.left(), "id") && is_text_literal(where.right()))
    return where.right().value.as_text();
  if (is_column(where.right(), "id") && is_text_literal(where.left()))
    return where.left().value.as_text();
  return std::nullopt;
}

std::optional<std::vector<std::string>> extract_id_in(const Expr& where) {
  if (where.kind != Expr::Kind::InList || !is_column(where.operand(), "id")) return std::nullopt;
  std::vector<std::string> ids;
  for (const Expr& item : where.items()) {
    // A single non-text item, such as a number, rejects the whole list.
    if (!is_text_literal(item)) return std::nullopt;
    ids.push_back(item.value.as_text());
  }
  return ids;
}

std::optional<IndexedEqualities> indexed_in_columns(const Expr& where,
                                                    const std::set<std::string>& indexed) {
  IndexedEqualities out;
  // The emptiness check turns an empty IN list, which collects successfully, into no result.
  if (!collect_indexed_in(where, indexed, out.equalities, out.whole) || out.equalities.empty())
    return std::nullopt;
  return out;
}

void collect_expr_columns(const Expr& e, std::vector<std::string>& out) {
  if (e.kind == Expr::Kind::Column) {
    // A linear search keeps first-occurrence order and drops repeats.
    if (std::find(out.begin(), out.end(), e.name()) == out.end()) out.push_back(e.name());
    return;
  }
  // Every other node recurses into its args, so columns under operators and calls count too.
  for (const Expr& child : e.args) collect_expr_columns(child, out);
}

std::vector<std::string> predicate_columns(const Expr& where) {
  std::vector<std::string> out;
  collect_expr_columns(where, out);
  return out;
}

std::optional<eval::OrderKey> strict_ordered_lower_bound(const Expr& where,
                                                         std::string_view column) {
  if (!strict_terms(where, column)) return std::nullopt;
  // Each term bounds from its own key; all must hold, so the greatest bound is safe.
  std::optional<eval::OrderKey> best;
  walk_bounds(where, column, best);
  return best;
}

std::optional<eval::OrderKey> ordered_walk_lower_bound(const Expr* where, std::string_view column) {
  std::optional<eval::OrderKey> best;
  // A null WHERE gives no bound.
  if (where) walk_bounds(*where, column, best);
  return best;
}

bool compare_int(std::string_view op, std::int64_t a, std::int64_t b) {
  if (op == "=" || op == "==") return a == b;
  if (op == "!=" || op == "<>") return a != b;
  if (op == "<") return a < b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  if (op == ">=") return a >= b;
  // An unrecognised operator yields false rather than an error.
  return false;
}

}  // namespace kelvoengine::exec
