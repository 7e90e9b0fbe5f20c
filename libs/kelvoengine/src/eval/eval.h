#pragma once
// Expression evaluation over one row: three-valued logic, the engine's single collation
// (numbers before text before blobs, text byte-wise), LIKE over bytes, date-time
// normalisation, and the sort keys used by ORDER BY, MIN/MAX and the ordered index.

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

#include "kelvoengine/parser/ast.h"

namespace kelvoengine::eval {

using ast::Expr;
using ast::Value;
using kelvobrain::codec::Bytes;

enum class Truth : std::uint8_t { False, True, Null };

inline Truth truth_of(bool b) { return b ? Truth::True : Truth::False; }
inline Truth negate(Truth t) {
  return t == Truth::Null ? Truth::Null : (t == Truth::True ? Truth::False : Truth::True);
}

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

// A value as a sort key; classes are compared before keys reach SortKey::cmp.
struct SortKey {
  enum class Kind : std::uint8_t { Null, Int, Float, Text, Blob };
  std::variant<std::monostate, std::int64_t, double, std::string, Bytes> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // Within one class; Int against Float exactly; anything with NaN is equivalent.
  std::weak_ordering cmp(const SortKey& other) const;
  bool operator==(const SortKey& other) const { return cmp(other) == 0; }
};

struct OrderKey {
  std::uint8_t cls = 0;  // 0 null, 1 number, 2 text, 3 blob
  SortKey key;
  std::weak_ordering cmp(const OrderKey& other) const;
};

struct DirectedKey {
  std::uint8_t cls = 0;
  SortKey key;
  bool descending = false;
  std::weak_ordering cmp(const DirectedKey& other) const;
};

OrderKey order_key(const Value& value);
DirectedKey sort_value(const Value& value, bool descending, bool datetime);

EvalResult eval_expr(const Expr& expr, const Row& row);
Truth eval_predicate(const Expr& expr, const Row& row);
Truth sql_compare(std::string_view op, const Value& left, const Value& right);
Truth like_match(const Value& value, const Value& pattern);
// Integer in decimal, Real rendered as stored text; anything else empty.
std::string numeric_text(const Value& value);

// Date-time normalisation to "YYYY-MM-DD HH:MM:SS" (Text) or Null.
Value datetime_scalar(const Value& value);
Value datetime_with_modifiers(const Value& value, const std::vector<std::string>& modifiers);
std::string datetime_from_unix_epoch(std::int64_t seconds);
std::optional<std::string> parse_datetime(std::string_view text);

}  // namespace kelvoengine::eval
