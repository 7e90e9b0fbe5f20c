#pragma once
// Value: the typed column value shared by the store's record codec and the SQL engine.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvobrain::codec {

using Bytes = std::vector<std::uint8_t>;

class Value {
 public:
  // Variant order is part of the contract (Null, Integer, Real, Text, Blob).
  enum class Kind : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

  Value() = default;  // Null
  static Value null() { return Value(); }
  static Value integer(std::int64_t v) { return Value(Storage(std::in_place_index<1>, v)); }
  static Value real(double v) { return Value(Storage(std::in_place_index<2>, v)); }
  static Value text(std::string v) { return Value(Storage(std::in_place_index<3>, std::move(v))); }
  static Value blob(Bytes v) { return Value(Storage(std::in_place_index<4>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_real() const { return kind() == Kind::Real; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_blob() const { return kind() == Kind::Blob; }

  // Accessors; the caller has checked the kind.
  std::int64_t as_integer() const { return *std::get_if<1>(&v_); }
  double as_real() const { return *std::get_if<2>(&v_); }
  const std::string& as_text() const { return *std::get_if<3>(&v_); }
  const Bytes& as_blob() const { return *std::get_if<4>(&v_); }
  std::string& as_text() { return *std::get_if<3>(&v_); }
  Bytes& as_blob() { return *std::get_if<4>(&v_); }

  const Storage& storage() const { return v_; }

  // Structural equality (same kind, same payload; Real compares as double ==).
  bool operator==(const Value& other) const = default;

 private:
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

}  // namespace kelvobrain::codec
