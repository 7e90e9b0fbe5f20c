#pragma once
// Varints and the record format shared by the store and the SQL engine.
//
// Varint: 1..9 bytes, most significant 7-bit group first, high bit = "more follows";
// a 9th byte carries a full 8 bits. Signed values go through their two's-complement bits.
//
// Record: varint(header size) | serial type varint per column | bodies in column order.
// The header size counts every header byte, its own varint included.
//
//   serial type   value            body
//   0             Null             -
//   1, 2, 4, 6    Integer          1, 2, 4, 8 bytes, signed big-endian
//   7             Real             8 bytes, IEEE 754 big-endian
//   8, 9          Integer 0, 1     -
//   12 + 2n       Text (n bytes)   UTF-8
//   13 + 2n       Blob (n bytes)   raw
//   3, 5, 10, 11  rejected
//
// Text codes are even and blob codes odd (stored files depend on it).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvobrain/error.h"
#include "kelvobrain/value.h"

namespace kelvobrain::codec {

inline constexpr std::size_t kMaxVarintLen = 9;

// Number of bytes of the varint of v.
constexpr std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (n < 9 && v >= (std::uint64_t{1} << (7 * n))) ++n;
  return n;
}

Bytes encode_varint(std::uint64_t v);
// Appends the varint of v to out.
void append_varint(Bytes& out, std::uint64_t v);
// Writes the varint of v at dst (room for varint_len(v) bytes); returns the bytes written.
std::size_t put_varint(std::uint8_t* dst, std::uint64_t v);

struct Varint {
  std::uint64_t value;
  std::size_t length;
};
// Decodes the varint at buf[pos..len).
Result<Varint> decode_varint_slow(const std::uint8_t* buf, std::size_t len, std::size_t pos);
inline Result<Varint> decode_varint(const std::uint8_t* buf, std::size_t len, std::size_t pos) {
  if (pos < len && buf[pos] < 0x80) return Varint{buf[pos], 1};
  return decode_varint_slow(buf, len, pos);
}

// Serial type of a value and the byte length of its body.
std::uint64_t serial_type_of(const Value& v);
// Body size of a serial type; false for the unused types 3, 5, 10, 11.
bool serial_body_size(std::uint64_t serial_type, std::uint64_t& size);

Bytes encode_record(std::span<const Value> values);

Result<std::vector<Value>> decode_record(const std::uint8_t* buf, std::size_t len,
                                         std::size_t start);
// Decodes only the columns i with i < wanted.size() && wanted[i]; the others are Null.
Result<std::vector<Value>> decode_record_columns(const std::uint8_t* buf, std::size_t len,
                                                 std::size_t start,
                                                 const std::vector<bool>& wanted);
// The value of one column whose body starts at offset.
Result<Value> decode_cell(std::uint64_t serial_type, std::uint64_t body_size,
                          const std::uint8_t* buf, std::size_t len, std::size_t offset);
// start + header_size, checked against overflow and the buffer length.
Result<std::size_t> checked_header_end(std::size_t start, std::uint64_t header_size,
                                       std::size_t len);

// True when bytes[0..len) is well-formed UTF-8 (no overlongs, surrogates or code points
// above U+10FFFF).
bool is_valid_utf8(const std::uint8_t* bytes, std::size_t len);

}  // namespace kelvobrain::codec
