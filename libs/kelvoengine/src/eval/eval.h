#pragma once
// Expression evaluation over one row, in three-valued logic; the collation, LIKE and
// date-time helpers it uses live beside it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kelvoengine/eval/datetime.h"
#include "kelvoengine/eval/like.h"
#include "kelvoengine/eval/order_key.h"
#include "kelvoengine/eval/truth.h"
#include "kelvoengine/parser/ast.h"

namespace kelvoengine::eval {

using ast::Expr;
using ast::Value;
using kelvobrain::codec::Bytes;

// The result of evaluating an expression: a value or a three-state boolean. A value may be
// borrowed from the expression or the row (both outlive the evaluation) to avoid copies.
class EvalResult {
 public:
  static EvalResult of(Value v) {
    EvalResult r;
    r.owned_ = std::move(v);
    return r;
  }
  static EvalResult ref(const Value& v) {
    EvalResult r;
    r.borrowed_ = &v;
    return r;
  }
  static EvalResult of(Truth t) {
    EvalResult r;
    r.is_bool_ = true;
    r.truth_ = t;
    return r;
  }

  bool is_bool() const { return is_bool_; }
  bool is_null() const { return is_bool_ ? truth_ == Truth::Null : value_ref().is_null(); }
  Truth truth_value() const;
  // As a value: a boolean becomes Integer 1 / 0, or Null. Valid while `this` lives.
  const Value& value();
  // The value as an owned copy.
  Value to_value() &&;

 private:
  const Value& value_ref() const { return borrowed_ ? *borrowed_ : owned_; }
  bool is_bool_ = false;
  Truth truth_ = Truth::Null;
  const Value* borrowed_ = nullptr;
  Value owned_;
};

// The named values of one row; lookup by exact name, linear over a short row and through
// a hash map built once the row grows past kLinearLookupMax pairs.
class Row {
 public:
  using Pair = std::pair<std::string, Value>;
  static constexpr std::size_t kLinearLookupMax = 16;

  Row() = default;
  static Row from_pairs(std::vector<Pair> pairs);
  void set(std::string name, Value value);
  const Value* get(std::string_view name) const;
  Value* get_mut(std::string_view name);
  Value get_or_null(std::string_view name) const;
  const std::vector<Pair>& pairs() const { return pairs_; }
  // The value of the i-th pair, to overwrite in place (i < size()).
  Value& value_at(std::size_t i) { return pairs_[i].second; }
  const Value& value_at(std::size_t i) const { return pairs_[i].second; }
  std::size_t size() const { return pairs_.size(); }

 private:
  std::ptrdiff_t find(std::string_view name) const;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Pair> pairs_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

EvalResult eval_expr(const Expr& expr, const Row& row);
Truth eval_predicate(const Expr& expr, const Row& row);
Truth sql_compare(std::string_view op, const Value& left, const Value& right);
// Integer in decimal, Real rendered as stored text; anything else empty.
std::string numeric_text(const Value& value);

}  // namespace kelvoengine::eval
