/*
 * Evaluates expression trees against one row in three-valued logic. eval_expr dispatches on the
 * node kind and returns an EvalResult that borrows literals and row cells instead of copying,
 * while comparison and logic results stay Truth until value() turns them into a Value. Comparisons
 * go through sql_compare, which converts a text side toward the other side's numeric kind before
 * compare_values, and eval_binop adds the rule for a numeric literal against a text column. Row
 * keeps name/value pairs in insertion order and builds a hash index once it grows past
 * kLinearLookupMax.
 */
#include "kelvoengine/eval/eval.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "kelvoengine/text/ascii.h"
#include "kelvoengine/text/float_text.h"
#include "kelvoengine/text/numeric.h"

namespace kelvoengine::eval {

using text::iequals_ascii;

// ---- results and rows ----

const Value& EvalResult::value() {
  // The boolean is turned into Integer 1 / 0 or Null once; clearing is_bool_ makes later calls
  // return the same owned value, so the reference lasts as long as this result.
  if (is_bool_) {
    owned_ = truth_ == Truth::Null ? Value::null() : Value::integer(truth_ == Truth::True ? 1 : 0);
    is_bool_ = false;
    borrowed_ = nullptr;
  }
  return value_ref();
}

Value EvalResult::to_value() && {
  value();
  // A borrowed value is copied, an owned one moved out.
  return borrowed_ ? *borrowed_ : std::move(owned_);
}

Truth EvalResult::truth_value() const {
  if (is_bool_) return truth_;
  const Value& value = value_ref();
  switch (value.kind()) {
    case Value::Kind::Null:
      return Truth::Null;
    case Value::Kind::Integer:
      return truth_of(value.as_integer() != 0);
    case Value::Kind::Real:
      return truth_of(value.as_real() != 0.0);  // NaN is true
    case Value::Kind::Text:
      // Text is true when non-empty with no numeric parse, so '0' counts as True.
      return truth_of(!value.as_text().empty());
    case Value::Kind::Blob:
      return truth_of(!value.as_blob().empty());
  }
  return Truth::Null;
}

Row Row::from_pairs(std::vector<Pair> pairs) {
  Row row;
  row.pairs_.reserve(pairs.size());
  // Goes through set, so a repeated name keeps its first position and takes the last value.
  for (Pair& p : pairs) row.set(std::move(p.first), std::move(p.second));
  return row;
}

std::ptrdiff_t Row::find(std::string_view name) const {
  // Once built, the index holds every name, so it replaces the linear scan.
  if (!index_.empty()) {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].first == name) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void Row::set(std::string name, Value value) {
  const std::ptrdiff_t at = find(name);
  if (at >= 0) {
    pairs_[static_cast<std::size_t>(at)].second = std::move(value);
    return;
  }
  if (!index_.empty()) {
    // Emplaced from a copy of name, which must happen before name is moved into pairs_ below.
    index_.emplace(name, pairs_.size());
  } else if (pairs_.size() + 1 > kLinearLookupMax) {
    index_.reserve(pairs_.size() + 1);
    for (std::size_t i = 0; i < pairs_.size(); ++i) index_.emplace(pairs_[i].first, i);
    index_.emplace(name, pairs_.size());
  }
  pairs_.emplace_back(std::move(name), std::move(value));
}

const Value* Row::get(std::string_view name) const {
  const std::ptrdiff_t at = find(name);
  return at < 0 ? nullptr : &pairs_[static_cast<std::size_t>(at)].second;
}

Value* Row::get_mut(std::string_view name) {
  const std::ptrdiff_t at = find(name);
  return at < 0 ? nullptr : &pairs_[static_cast<std::size_t>(at)].second;
}

Value Row::get_or_null(std::string_view name) const {
  const Value* v = get(name);
  return v ? *v : Value::null();
}

// ---- comparison ----

namespace {

// A Text side converted toward the numeric kind of the other side; false when it stays Text.
bool convert_against(const Value& text_side, const Value& other, Value& out) {
  if (other.is_integer()) {
    if (auto i = numeric::parse_i64(text_side.as_text())) {
      out = Value::integer(*i);
      return true;
    }
  } else if (other.is_real()) {
    if (auto d = numeric::parse_f64(text_side.as_text())) {
      out = Value::real(*d);
      return true;
    }
  }
  return false;
}

}  // namespace

Truth sql_compare(std::string_view op, const Value& left, const Value& right) {
  // A Null on either side gives Null for every operator.
  if (left.is_null() || right.is_null()) return Truth::Null;
  Value converted_left, converted_right;
  // Text converts only when it parses as the other side's kind: '5' against 5 becomes integer 5
  // and compares equal; 'abc' stays text, and two texts are never converted.
  const Value& a =
      left.is_text() && convert_against(left, right, converted_left) ? converted_left : left;
  const Value& b =
      right.is_text() && convert_against(right, left, converted_right) ? converted_right : right;
  const std::weak_ordering o = compare_values(a, b);
  if (op == "=" || op == "==") return truth_of(o == 0);
  if (op == "!=" || op == "<>") return truth_of(o != 0);
  if (op == "<") return truth_of(o < 0);
  if (op == "<=") return truth_of(o <= 0);
  if (op == ">") return truth_of(o > 0);
  if (op == ">=") return truth_of(o >= 0);
  // An unknown operator yields Null.
  return Truth::Null;
}

std::string numeric_text(const Value& value) {
  if (value.is_integer()) return std::to_string(value.as_integer());
  if (value.is_real()) return text::render_float_text(value.as_real());
  // Every other kind gives empty text.
  return {};
}

// ---- expressions ----

namespace {

bool is_comparison(std::string_view op) {
  return op == "=" || op == "==" || op == "!=" || op == "<>" || op == "<" || op == "<=" ||
         op == ">" || op == ">=";
}

bool numeric_literal(const Expr& e) {
  return e.kind == Expr::Kind::Literal && (e.value.is_integer() || e.value.is_real());
}

bool text_column(const Expr& e, const Row& row) {
  if (e.kind != Expr::Kind::Column) return false;
  const Value* v = row.get(e.name());
  return v && v->is_text();
}

EvalResult eval_binop(const Expr& e, const Row& row) {
  const std::string& op = e.op();
  // AND / OR stop at a deciding left side (evaluation has no side effects).
  if (text::iequals_ascii(op, "OR")) {
    const Truth a = eval_expr(e.left(), row).truth_value();
    if (a == Truth::True) return EvalResult::of(Truth::True);
    const Truth b = eval_expr(e.right(), row).truth_value();
    if (b == Truth::True) return EvalResult::of(Truth::True);
    if (a == Truth::Null || b == Truth::Null) return EvalResult::of(Truth::Null);
    return EvalResult::of(Truth::False);
  }
  // False on either side decides AND even if the other side is Null; Null AND True is Null.
  if (text::iequals_ascii(op, "AND")) {
    const Truth a = eval_expr(e.left(), row).truth_value();
    if (a == Truth::False) return EvalResult::of(Truth::False);
    const Truth b = eval_expr(e.right(), row).truth_value();
    if (b == Truth::False) return EvalResult::of(Truth::False);
    if (a == Truth::Null || b == Truth::Null) return EvalResult::of(Truth::Null);
    return EvalResult::of(Truth::True);
  }
  // Both results stay alive in l and r so the references a and b remain valid.
  EvalResult l = eval_expr(e.left(), row);
  EvalResult r = eval_expr(e.right(), row);
  const Value& a = l.value();
  const Value& b = r.value();
  if (text::iequals_ascii(op, "LIKE")) return EvalResult::of(like_match(a, b));
  if (text::iequals_ascii(op, "NOT LIKE")) return EvalResult::of(negate(like_match(a, b)));
  // Any other operator yields Null.
  if (!is_comparison(op)) return EvalResult::of(Truth::Null);
  // A numeric literal against a column holding text compares as text.
  if (numeric_literal(e.left()) && text_column(e.right(), row))
    return EvalResult::of(sql_compare(op, Value::text(numeric_text(a)), b));
  // Mirrors the rule above: a column holding '05' against literal 5 compares '05' with '5' as
  // text, giving False for =, where plain sql_compare would convert '05' to 5 and give True.
  if (text_column(e.left(), row) && numeric_literal(e.right()))
    return EvalResult::of(sql_compare(op, a, Value::text(numeric_text(b))));
  return EvalResult::of(sql_compare(op, a, b));
}

EvalResult eval_in_list(const Expr& e, const Row& row) {
  EvalResult operand_result = eval_expr(e.operand(), row);
  const Value& operand = operand_result.value();
  if (operand.is_null()) return EvalResult::of(Truth::Null);
  // With a prebuilt text set, a text operand matches by exact text only and the items are not
  // evaluated.
  if (operand.is_text() && e.text_set)
    return EvalResult::of(truth_of(e.text_set->count(operand.as_text()) > 0));
  // A Null item turns a miss into Null rather than False: 1 IN (2, NULL) is Null, 2 IN (2, NULL)
  // is True.
  bool saw_null = false;
  for (const Expr& item : e.items()) {
    EvalResult item_result = eval_expr(item, row);
    const Value& v = item_result.value();
    if (v.is_null()) {
      saw_null = true;
      continue;
    }
    if (sql_compare("=", operand, v) == Truth::True) return EvalResult::of(Truth::True);
  }
  return EvalResult::of(saw_null ? Truth::Null : Truth::False);
}

EvalResult eval_function(const Expr& e, const Row& row) {
  // Only datetime is evaluated; any other function, or datetime with no arguments, gives Null.
  if (!text::iequals_ascii(e.name(), "datetime") || e.args.empty())
    return EvalResult::of(Value::null());
  EvalResult first = eval_expr(e.args[0], row);
  if (e.args.size() == 1) return EvalResult::of(datetime_scalar(first.value()));
  std::vector<std::string> modifiers;
  modifiers.reserve(e.args.size() - 1);
  for (std::size_t i = 1; i < e.args.size(); ++i) {
    EvalResult arg = eval_expr(e.args[i], row);
    const Value& v = arg.value();
    // A non-text modifier becomes an empty string, which datetime_with_modifiers treats as
    // unknown, making the result Null.
    modifiers.push_back(v.is_text() ? v.as_text() : std::string());
  }
  return EvalResult::of(datetime_with_modifiers(first.value(), modifiers));
}

}  // namespace

EvalResult eval_expr(const Expr& e, const Row& row) {
  using K = Expr::Kind;
  switch (e.kind) {
    case K::Literal:
      // Literals are borrowed from the expression, which outlives the result.
      return EvalResult::ref(e.value);
    case K::Column: {
      const Value* v = row.get(e.name());
      // A name missing from the row evaluates to Null.
      return v ? EvalResult::ref(*v) : EvalResult::of(Value::null());
    }
    case K::Placeholder:
    case K::NamedParam:
    case K::Excluded:
      // Parameters and excluded references have no value in this evaluator and give Null.
      return EvalResult::of(Value::null());
    case K::BinOp:
      return eval_binop(e, row);
    case K::Unary:
      // Only NOT is a known unary operator; any other gives Null.
      if (!text::iequals_ascii(e.op(), "NOT")) return EvalResult::of(Value::null());
      return EvalResult::of(negate(eval_expr(e.operand(), row).truth_value()));
    case K::IsNull:
      // negated turns IS NULL into IS NOT NULL.
      return EvalResult::of(truth_of(eval_expr(e.operand(), row).is_null() != e.negated));
    case K::InList:
      return eval_in_list(e, row);
    case K::Coalesce:
      for (const Expr& arg : e.args) {
        EvalResult r = eval_expr(arg, row);
        // Returns the first non-null argument's result itself, keeping any borrow; all-null or no
        // arguments give Null.
        if (!r.value().is_null()) return r;
      }
      return EvalResult::of(Value::null());
    case K::Function:
      return eval_function(e, row);
  }
  return EvalResult::of(Value::null());
}

Truth eval_predicate(const Expr& expr, const Row& row) {
  return eval_expr(expr, row).truth_value();
}

}  // namespace kelvoengine::eval
