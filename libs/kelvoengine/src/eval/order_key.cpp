/*
 * Implements the engine's collation, which puts values into classes (null 0, number 1, text 2,
 * blob 3), compares by class first and then within the class. compare_values works directly on
 * Values. order_key instead builds an owned OrderKey: its cmp compares the class byte, then
 * SortKey::cmp, and flips the result for descending keys. Both paths share cmp_numbers. It
 * compares an Integer against a Real exactly by splitting the float into a whole part and a
 * fraction, rather than rounding the integer to double.
 */
#include "kelvoengine/eval/order_key.h"

#include <algorithm>
#include <cmath>

#include "kelvoengine/eval/datetime.h"

namespace kelvoengine::eval {

namespace {

// Orders integer i against float f without converting i to double. NaN is equivalent to
// everything. -2^63 is exactly representable, so a float below it is less than every integer and
// one at or above 2^63 is greater than every integer. Otherwise trunc(f) fits in int64. For
// example, i=3 and f=3.5 have equal whole parts and a fraction of 0.5, so i is less. i=-3 and
// f=-3.5 truncate to -3 with a fraction of -0.5, so i is greater.
std::weak_ordering cmp_int_float(std::int64_t i, double f) {
  if (std::isnan(f)) return std::weak_ordering::equivalent;
  if (f < -9223372036854775808.0) return std::weak_ordering::greater;
  if (f >= 9223372036854775808.0) return std::weak_ordering::less;
  const double whole = std::trunc(f);
  const auto t = static_cast<std::int64_t>(whole);
  if (i != t) return i < t ? std::weak_ordering::less : std::weak_ordering::greater;
  const double frac = f - whole;
  if (frac > 0) return std::weak_ordering::less;
  if (frac < 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// A NaN on either side is neither less nor greater, so it falls through to equivalent.
std::weak_ordering cmp_float(double a, double b) {
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Compares bytes unsigned, so 0x80 sorts after 'z'. On a common prefix the shorter sequence is
// less, e.g. "ab" before "abc".
template <class Seq>
std::weak_ordering cmp_bytes(const Seq& a, const Seq& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return a.size() <=> b.size();
}

// 0 <=> less is greater and the reverse, while equivalent stays equivalent.
std::weak_ordering flip(std::weak_ordering o) { return 0 <=> o; }

// Two numbers, each an integer or a float, compared exactly.
std::weak_ordering cmp_numbers(bool a_int, std::int64_t ai, double af, bool b_int, std::int64_t bi,
                               double bf) {
  if (a_int && b_int) return ai <=> bi;
  if (!a_int && !b_int) return cmp_float(af, bf);
  if (a_int) return cmp_int_float(ai, bf);
  return flip(cmp_int_float(bi, af));
}

std::uint8_t class_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return 0;
    case Value::Kind::Integer:
    case Value::Kind::Real:
      return 1;
    case Value::Kind::Text:
      return 2;
    case Value::Kind::Blob:
      return 3;
  }
  return 0;
}

}  // namespace

// The collation over values directly (class, then within the class), without copies.
std::weak_ordering compare_values(const Value& a, const Value& b) {
  const std::uint8_t ca = class_of(a), cb = class_of(b);
  if (ca != cb) return ca <=> cb;
  switch (ca) {
    case 1:
      // The zero filling the unused integer or float slot is never read, because cmp_numbers picks
      // the slot by the flag.
      return cmp_numbers(a.is_integer(), a.is_integer() ? a.as_integer() : 0,
                         a.is_real() ? a.as_real() : 0.0, b.is_integer(),
                         b.is_integer() ? b.as_integer() : 0, b.is_real() ? b.as_real() : 0.0);
    case 2:
      return cmp_bytes(a.as_text(), b.as_text());
    case 3:
      return cmp_bytes(a.as_blob(), b.as_blob());
    default:
      return std::weak_ordering::equivalent;
  }
}

std::weak_ordering SortKey::cmp(const SortKey& other) const {
  using K = Kind;
  const K a = kind(), b = other.kind();
  const bool a_num = a == K::Int || a == K::Float, b_num = b == K::Int || b == K::Float;
  if (a_num && b_num) {
    // Indices 1 and 2 are the int64 and double alternatives. Because both kinds are numeric here,
    // exactly one pointer of each pair is non-null.
    const std::int64_t* ai = std::get_if<1>(&v);
    const std::int64_t* bi = std::get_if<1>(&other.v);
    const double* af = std::get_if<2>(&v);
    const double* bf = std::get_if<2>(&other.v);
    return cmp_numbers(ai != nullptr, ai ? *ai : 0, af ? *af : 0.0, bi != nullptr, bi ? *bi : 0,
                       bf ? *bf : 0.0);
  }
  if (a == K::Text && b == K::Text) return cmp_bytes(std::get<3>(v), std::get<3>(other.v));
  if (a == K::Blob && b == K::Blob) return cmp_bytes(std::get<4>(v), std::get<4>(other.v));
  // Mixed classes do not meet here; order by kind to stay total.
  return a <=> b;
}

std::weak_ordering OrderKey::cmp(const OrderKey& other) const {
  // The class decides first, so a number never reaches SortKey::cmp against text. Only this key's
  // descending flag is read, which relies on both keys carrying the same direction.
  const std::weak_ordering o = cls != other.cls ? cls <=> other.cls : key.cmp(other.key);
  return descending ? flip(o) : o;
}

OrderKey order_key(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return {0, SortKey{std::monostate{}}};
    case Value::Kind::Integer:
      return {1, SortKey{value.as_integer()}};
    case Value::Kind::Real:
      return {1, SortKey{value.as_real()}};
    case Value::Kind::Text:
      return {2, SortKey{value.as_text()}};
    case Value::Kind::Blob:
      return {3, SortKey{value.as_blob()}};
  }
  return {0, SortKey{}};
}

OrderKey sort_key(const Value& value, bool descending, bool datetime) {
  // With datetime set, the key is built from datetime_scalar's result instead of the value itself.
  OrderKey k = datetime ? order_key(datetime_scalar(value)) : order_key(value);
  k.descending = descending;
  return k;
}

}  // namespace kelvoengine::eval
