/*
 * Turns a parsed expression tree into a bound copy. Each ? placeholder becomes the next positional
 * value and each :name becomes its dict entry. The binder records which style was used, so a
 * statement that mixes both is refused. bind walks the tree recursively and builds new nodes.
 * resolve_limit draws from the same positional cursor for a parameterised LIMIT or OFFSET, so
 * calls must follow the statement's placeholder order.
 */
#include "kelvoengine/plan/binder.h"

#include <algorithm>
#include <cmath>

#include "kelvoengine/text/numeric.h"

namespace kelvoengine::exec {

namespace {

EngineError mixed() {
  return EngineError::programming(
      "cannot mix named (:name) and positional (?) parameters in one statement");
}

bool all_text_literals(std::span<const Expr> items) {
  return std::all_of(items.begin(), items.end(), [](const Expr& e) {
    return e.kind == Expr::Kind::Literal && e.value.is_text();
  });
}

}  // namespace

// The flag is set before the check, so both flags end up true after a mixed statement is refused;
// use_named mirrors this.
Result<void> Binder::use_positional() {
  positional_used = true;
  if (named_used) return err(mixed());
  return {};
}

Result<void> Binder::use_named() {
  named_used = true;
  if (positional_used) return err(mixed());
  return {};
}

Result<Expr> Binder::bind(const Expr& expr) {
  using K = Expr::Kind;
  switch (expr.kind) {
    case K::Placeholder: {
      ZV_TRY(use_positional());
      if (next_ >= positional_.size())
        return err(EngineError::programming(
            "Incorrect number of bindings supplied: too few parameters for '?' placeholders"));
      // The value is moved out and next_ advances, so each positional value is consumed at most
      // once.
      return Expr::literal(std::move(positional_[next_++]));
    }
    case K::NamedParam: {
      ZV_TRY(use_named());
      if (!named_)
        return err(EngineError::programming(
            "a :name placeholder requires a dict param (none supplied for " +
            debug_quote(expr.name()) + ")"));
      auto it = named_->find(expr.name());
      if (it == named_->end())
        return err(EngineError::programming("no value supplied for named parameter " +
                                            debug_quote(expr.name())));
      // The dict entry is copied, not moved, so one :name may appear several times in a statement.
      return Expr::literal(it->second);
    }
    case K::Literal:
    case K::Column:
    case K::Excluded:
      return expr;
    case K::InList: {
      // Items first, then the operand.
      std::vector<Expr> items;
      items.reserve(expr.args.size() - 1);
      // With values [a, b, c], `? IN (?, ?)` binds the items to a and b and the operand to c.
      for (const Expr& item : expr.items()) items.push_back(ZV_TRY(bind(item)));
      Expr operand = ZV_TRY(bind(expr.operand()));
      Expr out = Expr::in_list(std::move(operand), std::move(items));
      // The check runs on the bound items, so placeholders that bound to text count. Sixteen text
      // values qualify and fifteen do not, and a single non-text item rules the set out.
      if (out.items().size() >= kTextSetMinItems && all_text_literals(out.items())) {
        auto set = std::make_shared<ast::TextSet>();
        set->reserve(out.items().size());
        for (const Expr& item : out.items()) set->insert(item.value.as_text());
        out.text_set = std::move(set);
      }
      return out;
    }
    case K::BinOp:
    case K::Unary:
    case K::IsNull:
    case K::Coalesce:
    case K::Function: {
      // The node is rebuilt with the same kind, text and negation flag, and its children are bound
      // in args order, so positional values are consumed in that order.
      Expr out;
      out.kind = expr.kind;
      out.text = expr.text;
      out.negated = expr.negated;
      out.args.reserve(expr.args.size());
      for (const Expr& child : expr.args) out.args.push_back(ZV_TRY(bind(child)));
      return out;
    }
  }
  return expr;
}

Result<std::optional<std::int64_t>> Binder::resolve_limit(std::optional<std::int64_t> literal,
                                                          bool is_param) {
  using Out = std::optional<std::int64_t>;
  // A literal limit passes through untouched and consumes no positional value.
  if (!is_param) return literal;
  ZV_TRY(use_positional());
  // Unlike bind, running out of values here gives no limit rather than an error.
  if (next_ >= positional_.size()) return Out();
  const Value v = std::move(positional_[next_++]);
  switch (v.kind()) {
    case Value::Kind::Integer:
      return Out(v.as_integer());
    case Value::Kind::Real:
      // A Real is clamped into the int64 range by saturating_i64 instead of failing.
      return Out(numeric::saturating_i64(v.as_real()));
    case Value::Kind::Text:
      // Text must parse as an integer, and parse_i64's result, including a failure, is returned as
      // is.
      return numeric::parse_i64(v.as_text());
    case Value::Kind::Null:
    case Value::Kind::Blob:
      break;
  }
  // Null and Blob give no limit.
  return Out();
}

}  // namespace kelvoengine::exec
