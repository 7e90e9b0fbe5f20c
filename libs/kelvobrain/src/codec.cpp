/*
 * Encodes and decodes the varints and records whose layout is specified in codec.h. encode_record
 * first sizes every column, then settles the header-size varint, which counts itself, and writes
 * the header and bodies in one buffer. decode_impl reads the whole header of serial types before
 * touching any body, then decodes the columns in order, optionally only the wanted ones.
 * decode_cell turns one body into a Value, and each offset addition is checked for size_t overflow
 * and against the buffer length.
 */
#include "kelvobrain/codec.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

namespace kelvobrain::codec {
namespace {

StoreError integrity(const char* detail) { return StoreError::integrity(detail); }

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// Returns true on overflow and leaves out untouched. Otherwise out holds a + b.
bool add_overflows(std::size_t a, std::uint64_t b, std::size_t& out) {
  if (b > kSizeMax - a) return true;
  out = a + static_cast<std::size_t>(b);
  return false;
}

// Reads n bytes as an unsigned big-endian number. The callers pass n at most 8.
std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Writes the low n bytes of v, most significant first.
void append_be(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Picks the smallest serial type for v and returns its body size, with the type written through
// the comma expressions. For example, 0 and 1 need no body, 200 needs type 2 with 2 bytes, and
// -129 also needs type 2.
std::size_t int_body_size(std::int64_t v, std::uint64_t& type) {
  if (v == 0) return type = 8, 0;
  if (v == 1) return type = 9, 0;
  if (v >= -128 && v <= 127) return type = 1, 1;
  if (v >= -32768 && v <= 32767) return type = 2, 2;
  if (v >= -(std::int64_t{1} << 31) && v < (std::int64_t{1} << 31)) return type = 4, 4;
  return type = 6, 8;
}

}  // namespace

std::size_t put_varint(std::uint8_t* dst, std::uint64_t v) {
  const std::size_t n = varint_len(v);
  // Nine bytes are needed from 2^56 up. The last byte holds the low 8 bits whole, and the first
  // eight bytes carry the remaining 56 bits in 7-bit groups, each with its high bit set.
  if (n == 9) {
    dst[8] = static_cast<std::uint8_t>(v);
    v >>= 8;
    for (std::size_t i = 8; i-- > 0;) {
      dst[i] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  // Bytes fill from the end, and only the last one has the high bit clear. Example: 300 gives
  // dst[1]=0x2c and dst[0]=0x82.
  for (std::size_t i = n; i-- > 0;) {
    dst[i] = static_cast<std::uint8_t>((v & 0x7f) | (i + 1 < n ? 0x80 : 0));
    v >>= 7;
  }
  return n;
}

void append_varint(Bytes& out, std::uint64_t v) {
  std::uint8_t tmp[kMaxVarintLen];
  const std::size_t n = put_varint(tmp, v);
  out.insert(out.end(), tmp, tmp + n);
}

Bytes encode_varint(std::uint64_t v) {
  Bytes out;
  append_varint(out, v);
  return out;
}

Result<Varint> decode_varint_slow(const std::uint8_t* buf, std::size_t len, std::size_t pos) {
  if (pos >= len) return err(integrity("varint: buffer too short"));
  std::uint64_t v = 0;
  // At most eight continuation bytes are read 7 bits at a time. For example, 0x82 0x2c decodes to
  // (2 << 7) | 0x2c = 300, with length 2.
  for (std::size_t i = 0; i < 8; ++i) {
    if (pos + i >= len) return err(integrity("varint: buffer too short"));
    const std::uint8_t b = buf[pos + i];
    v = (v << 7) | (b & 0x7f);
    if (b < 0x80) return Varint{v, i + 1};
  }
  // All eight bytes had the high bit set, so a ninth byte must exist and supplies the last 8 bits
  // unmasked.
  if (pos + 8 >= len) return err(integrity("varint: buffer too short"));
  return Varint{(v << 8) | buf[pos + 8], 9};
}

std::uint64_t serial_type_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return 0;
    case Value::Kind::Integer: {
      std::uint64_t t = 0;
      int_body_size(v.as_integer(), t);
      return t;
    }
    case Value::Kind::Real:
      return 7;
    case Value::Kind::Text:
      // The length is doubled so that the parity tells text from blob. Example: "abc" becomes 18,
      // and a 3-byte blob becomes 19.
      return 12 + 2 * static_cast<std::uint64_t>(v.as_text().size());
    case Value::Kind::Blob:
      return 13 + 2 * static_cast<std::uint64_t>(v.as_blob().size());
  }
  return 0;
}

bool serial_body_size(std::uint64_t t, std::uint64_t& size) {
  switch (t) {
    case 0:
    case 8:
    case 9:
      size = 0;
      return true;
    case 1:
      size = 1;
      return true;
    case 2:
      size = 2;
      return true;
    case 4:
      size = 4;
      return true;
    case 6:
    case 7:
      size = 8;
      return true;
    case 3:
    case 5:
    case 10:
    case 11:
      return false;
    default:
      // Integer division drops the parity bit, so 18 and 19 both give 3.
      size = (t - 12) / 2;
      return true;  // 12+2n -> n, 13+2n -> n
  }
}

Bytes encode_record(std::span<const Value> values) {
  std::size_t h = 0;
  std::size_t body = 0;
  for (const Value& v : values) {
    const std::uint64_t t = serial_type_of(v);
    std::uint64_t size = 0;
    // The result is not checked because serial_type_of never produces types 3, 5, 10 or 11.
    serial_body_size(t, size);
    h += varint_len(t);
    body += static_cast<std::size_t>(size);
  }
  // The header size counts its own varint, so k must equal varint_len(h + k). Example: 127
  // one-byte types give varint_len(128)=2, then varint_len(129)=2, which is stable, so the header
  // size is 129. Each change makes k larger, so the loop settles in a few rounds.
  std::size_t k = varint_len(h + 1);
  for (int round = 0; round < 3; ++round) {
    const std::size_t next = varint_len(h + k);
    if (next == k) break;
    k = next;
  }
  Bytes out;
  out.reserve(h + k + body);
  append_varint(out, h + k);
  for (const Value& v : values) append_varint(out, serial_type_of(v));
  for (const Value& v : values) {
    switch (v.kind()) {
      case Value::Kind::Null:
        break;
      case Value::Kind::Integer: {
        std::uint64_t t = 0;
        const std::size_t n = int_body_size(v.as_integer(), t);
        // Casting to unsigned keeps the two's-complement bits. append_be writes the low n of them,
        // and decode_cell sign-extends them back.
        append_be(out, static_cast<std::uint64_t>(v.as_integer()), n);
        break;
      }
      case Value::Kind::Real:
        append_be(out, std::bit_cast<std::uint64_t>(v.as_real()), 8);
        break;
      case Value::Kind::Text: {
        const std::string& s = v.as_text();
        out.insert(out.end(), s.begin(), s.end());
        break;
      }
      case Value::Kind::Blob: {
        const Bytes& b = v.as_blob();
        out.insert(out.end(), b.begin(), b.end());
        break;
      }
    }
  }
  return out;
}

Result<std::size_t> checked_header_end(std::size_t start, std::uint64_t header_size,
                                       std::size_t len) {
  // Header sizes of 2^63 and more are rejected as negative, matching a reading of the varint as
  // signed.
  if (header_size >= (std::uint64_t{1} << 63))
    return err(integrity("record: negative header size"));
  std::size_t end = 0;
  if (add_overflows(start, header_size, end)) {
    return err(integrity("record: header end offset overflow"));
  }
  if (end > len) return err(integrity("record: header runs past buffer"));
  return end;
}

Result<Value> decode_cell(std::uint64_t t, std::uint64_t size, const std::uint8_t* buf,
                          std::size_t len, std::size_t offset) {
  // Types 0, 8 and 9 carry no body. A real reads a fixed 8 bytes whatever size was passed.
  switch (t) {
    case 0:
      return Value::null();
    case 8:
      return Value::integer(0);
    case 9:
      return Value::integer(1);
    case 7: {
      std::size_t end = 0;
      if (add_overflows(offset, 8, end)) return err(integrity("record: body end offset overflow"));
      if (end > len) return err(integrity("record: float body past end"));
      return Value::real(std::bit_cast<double>(load_be(buf + offset, 8)));
    }
    case 3:
    case 5:
    case 10:
    case 11:
      return err(StoreError::integrity(fmt::format("record: unknown serial type {}", t)));
    default:
      break;
  }
  std::size_t end = 0;
  if (add_overflows(offset, size, end)) return err(integrity("record: body end offset overflow"));
  // Odd types from 13 are blobs and even types from 12 are text. Integer types 1, 2, 4 and 6 fall
  // through to the end.
  if (t >= 13 && (t & 1)) {
    if (end > len) return err(integrity("record: blob body past end"));
    return Value::blob(Bytes(buf + offset, buf + end));
  }
  if (t >= 12) {
    if (end > len) return err(integrity("record: text body past end"));
    // Text is validated before it is copied, so a decoded Text value is always well-formed UTF-8.
    if (!is_valid_utf8(buf + offset, end - offset)) {
      return err(integrity("record: text column is not valid UTF-8"));
    }
    return Value::text(std::string(reinterpret_cast<const char*>(buf + offset), end - offset));
  }
  // Integer types 1, 2, 4, 6.
  if (end > len) return err(integrity("record: integer body past end"));
  const std::size_t n = end - offset;
  std::uint64_t raw = load_be(buf + offset, n);
  // Sign extension shifts the n bytes to the top and back down arithmetically. Example: n=1 and
  // raw 0xff gives shift 56 and the value -1. For n=8 no shift is needed.
  const unsigned shift = static_cast<unsigned>(64 - 8 * n);
  const std::int64_t v = shift == 0 ? static_cast<std::int64_t>(raw)
                                    : static_cast<std::int64_t>(raw << shift) >> shift;
  return Value::integer(v);
}

namespace {

Result<std::vector<Value>> decode_impl(const std::uint8_t* buf, std::size_t len, std::size_t start,
                                       const std::vector<bool>* wanted) {
  const Varint hs = ZV_TRY(decode_varint(buf, len, start));
  std::size_t pos = 0;
  // pos is the first byte after the header-size varint, where the serial types begin.
  if (add_overflows(start, hs.length, pos)) return err(integrity("record: header offset overflow"));
  const std::size_t header_end = ZV_TRY(checked_header_end(start, hs.value, len));

  // Serial types are collected first so that a bad header fails before any body is read.
  std::vector<std::uint64_t> types;
  // Each serial type takes at least one byte, so the header length bounds the number of columns.
  // When header_end is not past pos, no types are read.
  types.reserve(header_end > pos ? header_end - pos : 0);
  while (pos < header_end) {
    const Varint t = ZV_TRY(decode_varint(buf, len, pos));
    if (add_overflows(pos, t.length, pos)) return err(integrity("record: header offset overflow"));
    types.push_back(t.value);
  }

  std::vector<Value> values;
  values.reserve(types.size());
  std::size_t body = header_end;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::uint64_t t = types[i];
    std::uint64_t size = 0;
    if (!serial_body_size(t, size)) {
      return err(StoreError::integrity(fmt::format("record: unknown serial type {}", t)));
    }
    // A null wanted decodes everything. Columns beyond wanted.size() are skipped, just like those
    // marked false.
    const bool decode = wanted == nullptr || (i < wanted->size() && (*wanted)[i]);
    if (decode) {
      values.push_back(ZV_TRY(decode_cell(t, size, buf, len, body)));
    } else {
      // A skipped column gets a default-constructed Value, which the header documents as Null. Its
      // body is not bounds-checked.
      values.emplace_back();
    }
    // The body offset advances for skipped columns too, so each later column still starts at its
    // own body.
    if (add_overflows(body, size, body)) return err(integrity("record: body offset overflow"));
  }
  return values;
}

}  // namespace

Result<std::vector<Value>> decode_record(const std::uint8_t* buf, std::size_t len,
                                         std::size_t start) {
  return decode_impl(buf, len, start, nullptr);
}

Result<std::vector<Value>> decode_record_columns(const std::uint8_t* buf, std::size_t len,
                                                 std::size_t start,
                                                 const std::vector<bool>& wanted) {
  return decode_impl(buf, len, start, &wanted);
}

bool is_valid_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      // memcpy avoids an unaligned load. The mask tests the high bit of all eight bytes at once,
      // and any non-ASCII byte drops to the byte-wise check.
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
    // Lead bytes 0xc0 and 0xc1 fall outside this range, because they could only encode overlong
    // ASCII.
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0)
        lo = 0xa0;  // overlong
      else if (c == 0xed)
        hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0)
        lo = 0x90;  // overlong
      else if (c == 0xf4)
        hi = 0x8f;  // above U+10FFFF
    } else {
      // Stray continuation bytes (0x80 to 0xbf) and lead bytes 0xf5 and above are rejected here.
      return false;
    }
    // The lead byte must be followed by all of its continuation bytes within n.
    if (n - i <= extra) return false;
    // Only the second byte has a narrowed range. For example, after 0xe0 it must be 0xa0 or more,
    // since a smaller value would be an overlong form.
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace kelvobrain::codec
