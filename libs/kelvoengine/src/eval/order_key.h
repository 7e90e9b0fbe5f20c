#pragma once
// The engine's single collation (null, then numbers, then text byte-wise, then blobs) and the
// sort keys built from it for ORDER BY, MIN/MAX and the ordered index.

#include <compare>
#include <cstdint>
#include <variant>

#include "kelvoengine/parser/ast.h"

namespace kelvoengine::eval {

using ast::Value;
using kelvobrain::codec::Bytes;

// Orders two values by the collation, comparing Integer against Real exactly.
std::weak_ordering compare_values(const Value& a, const Value& b);

// A value within its class; classes are compared before keys reach SortKey::cmp.
struct SortKey {
  enum class Kind : std::uint8_t { Null, Int, Float, Text, Blob };
  std::variant<std::monostate, std::int64_t, double, std::string, Bytes> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // Within one class; Int against Float exactly; anything with NaN is equivalent.
  std::weak_ordering cmp(const SortKey& other) const;
  bool operator==(const SortKey& other) const { return cmp(other) == 0; }
};

// An owned sort key: class, key within the class, and direction. Two keys compared
// together carry the same direction.
struct OrderKey {
  std::uint8_t cls = 0;  // 0 null, 1 number, 2 text, 3 blob
  SortKey key;
  bool descending = false;
  std::weak_ordering cmp(const OrderKey& other) const;
};

// The ascending key of a value.
OrderKey order_key(const Value& value);
// The key of one ORDER BY term; `datetime` normalises date-time text first.
OrderKey sort_key(const Value& value, bool descending, bool datetime);

}  // namespace kelvoengine::eval
