/*
 * Turns values into the tag strings used by the column index and by INSERT's conflict keys. A tag
 * is a type letter followed by the decimal value, the float's bit pattern, the raw text or
 * lower-case hex; NULL gives no tag. The conflict-key builders join one tag per column with NUL
 * bytes and give up at the first NULL or missing column. A key with a NULL part therefore never
 * exists.
 */
#include "kelvoengine/exec/index_tag.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace kelvoengine::exec {

namespace {

void append_decimal(std::string& out, auto n) {
  char buf[24];
  // 24 chars hold any 64-bit integer in decimal (at most 20 digits plus a sign).
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each byte becomes two digits, high nibble first, e.g. 0x3f gives "3f".
    out[at + 2 * i] = kDigits[bytes[i] >> 4];
    out[at + 2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

bool append_index_tag(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return false;
    case Value::Kind::Integer:
      out.push_back('i');
      append_decimal(out, value.as_integer());
      return true;
    case Value::Kind::Real: {
      // Every NaN under one tag: a NaN compares equal to any number, so probes look it up.
      const double x = value.as_real();
      out.push_back('f');
      // Tags by bit pattern, so 0.0 and -0.0 get different tags, while every NaN payload is first
      // replaced by the quiet NaN and shares its tag.
      append_decimal(out, std::bit_cast<std::uint64_t>(
                              std::isnan(x) ? std::numeric_limits<double>::quiet_NaN() : x));
      return true;
    }
    case Value::Kind::Text:
      out.push_back('t');
      out += value.as_text();
      return true;
    case Value::Kind::Blob:
      out.push_back('b');
      append_hex(out, value.as_blob());
      return true;
  }
  return false;
}

std::optional<std::string> scalar_index_tag(const Value& value) {
  std::string out;
  if (!append_index_tag(value, out)) return std::nullopt;
  return out;
}

std::optional<std::string> conflict_key_of_values(std::span<const Value> values) {
  if (values.empty()) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The separator goes before each later tag, e.g. Integer 1 then Text "a" gives "i1", NUL,
    // "ta".
    if (i > 0) key.push_back('\0');
    if (!append_index_tag(values[i], key)) return std::nullopt;
  }
  return key;
}

std::optional<std::string> conflict_key_string(
    std::span<const std::string> columns, const std::unordered_map<std::string, Value>& values) {
  // Yields nullopt when either input is empty, and also when any listed column is absent from
  // values.
  if (values.empty() || columns.empty()) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto it = values.find(columns[i]);
    if (it == values.end()) return std::nullopt;
    if (i > 0) key.push_back('\0');
    if (!append_index_tag(it->second, key)) return std::nullopt;
  }
  return key;
}

std::optional<std::string> row_conflict_key(std::span<const std::string> columns,
                                            const eval::Row& row) {
  if (columns.empty()) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Value* v = row.get(columns[i]);
    if (!v) return std::nullopt;
    if (i > 0) key.push_back('\0');
    if (!append_index_tag(*v, key)) return std::nullopt;
  }
  return key;
}

}  // namespace kelvoengine::exec
