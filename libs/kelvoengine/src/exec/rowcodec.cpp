/*
 * Decodes store record payloads into values, either whole through the codec's record decoder or
 * column by column through a header walk. walk_header reads the header-size varint, then one
 * serial-type varint per column, and hands each cell with its body offset to a callback.
 * decode_columns_into decodes the wanted positions into caller-owned slots, and text_cell returns
 * an uncopied view of one text cell; every failure reaches callers through decode_error.
 */
#include "kelvoengine/exec/rowcodec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelvoengine::rowcodec {

using kelvobrain::StoreError;
namespace codec = kelvobrain::codec;

EngineError decode_error(const StoreError& e) {
  return EngineError::sql("row decode: " + e.display());
}

namespace {

EngineError malformed(const char* what) { return decode_error(StoreError::integrity(what)); }

// Reads n bytes at p as a big-endian unsigned number; n must be at most 8, and n of 0 gives 0.
std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Decodes the cell of serial type t at buf[offset..] into out, reusing out's text / blob
// storage when it already holds that kind.
Result<void> assign_cell(std::uint64_t t, std::uint64_t size, const std::uint8_t* buf,
                         std::size_t len, std::size_t offset, Value& out) {
  // Testing offset first keeps len - offset from wrapping, so a body running past the payload is
  // refused before any byte is read.
  if (offset > len || size > len - offset) return err(malformed("record: body past end"));
  switch (t) {
    case 0:
      out = Value::null();
      return {};
    case 8:
      out = Value::integer(0);
      return {};
    case 9:
      out = Value::integer(1);
      return {};
    case 7:
      out = Value::real(std::bit_cast<double>(load_be(buf + offset, 8)));
      return {};
    case 1:
    case 2:
    case 4:
    case 6: {
      // Sign-extends the value: for size 1 and byte 0xFF the shift is 56, raw << 56 read as signed
      // is negative, and the arithmetic shift back gives -1.
      const unsigned shift = static_cast<unsigned>(64 - 8 * size);
      const std::uint64_t raw = load_be(buf + offset, size);
      out = Value::integer(shift == 0 ? static_cast<std::int64_t>(raw)
                                      : static_cast<std::int64_t>(raw << shift) >> shift);
      return {};
    }
    default:
      break;
  }
  const std::uint8_t* body = buf + offset;
  // Remaining odd codes become blobs and even ones text; only text is checked as UTF-8, and a
  // failed check leaves out unchanged.
  if (t & 1) {
    if (out.is_blob())
      out.as_blob().assign(body, body + size);
    else
      out = Value::blob(codec::Bytes(body, body + size));
    return {};
  }
  if (!codec::is_valid_utf8(body, size))
    return err(malformed("record: text column is not valid UTF-8"));
  const char* chars = reinterpret_cast<const char*>(body);
  if (out.is_text())
    out.as_text().assign(chars, size);
  else
    out = Value::text(std::string(chars, size));
  return {};
}

// Header walk: serial types and body offsets of the first `limit` columns.
struct Cell {
  std::uint64_t type;
  std::uint64_t size;
  // Absolute offset of the body in the payload, not yet bounds-checked when the callback sees it.
  std::size_t offset;
};

// Calls on_cell(i, cell) for the first limit columns the header lists, stopping early at the
// header's end, so a short record yields fewer calls. The callback runs before its body is
// bounds-checked, so each callback checks bounds itself; a callback error ends the walk.
template <class OnCell>
Result<void> walk_header(std::span<const std::uint8_t> payload, std::size_t limit,
                         OnCell&& on_cell) {
  const std::uint8_t* buf = payload.data();
  const std::size_t len = payload.size();
  auto hs = codec::decode_varint(buf, len, 0);
  if (!hs.ok()) return err(decode_error(hs.error()));
  auto header_end = codec::checked_header_end(0, hs.value().value, len);
  if (!header_end.ok()) return err(decode_error(header_end.error()));
  std::size_t pos = hs.value().length;
  std::size_t body = header_end.value();
  for (std::size_t i = 0; i < limit && pos < header_end.value(); ++i) {
    auto t = codec::decode_varint(buf, len, pos);
    if (!t.ok()) return err(decode_error(t.error()));
    pos += t.value().length;
    std::uint64_t size = 0;
    if (!codec::serial_body_size(t.value().value, size))
      return err(malformed("record: unknown serial type"));
    ZV_TRY(on_cell(i, Cell{t.value().value, size, body}));
    // Two comparisons, so that body + size cannot overflow.
    if (size > len || body > len - size) return err(malformed("record: body past end"));
    body += size;
  }
  return {};
}

}  // namespace

Result<std::vector<Value>> decode_row(std::span<const std::uint8_t> payload) {
  auto values = codec::decode_record(payload.data(), payload.size(), 0);
  if (!values.ok()) return err(decode_error(values.error()));
  return std::move(values).value();
}

Result<void> decode_columns_into(std::span<const std::uint8_t> payload,
                                 std::span<const std::size_t> wanted, std::span<Value> values) {
  // Returns without reading the payload, so a malformed record goes unnoticed here.
  if (wanted.empty()) return {};
  // Walks only as far as the largest wanted position: wanted {3, 0, 3} gives limit 4.
  const std::size_t limit = *std::max_element(wanted.begin(), wanted.end()) + 1;
  // Slots are few; a position usually appears once, so a linear match per column is cheap.
  std::size_t seen = 0;
  ZV_TRY(walk_header(payload, limit, [&](std::size_t col, const Cell& c) -> Result<void> {
    for (std::size_t s = 0; s < wanted.size(); ++s) {
      if (wanted[s] != col) continue;
      ZV_TRY(assign_cell(c.type, c.size, payload.data(), payload.size(), c.offset, values[s]));
    }
    // For a two-column record and wanted {0, 5}, the walk visits columns 0 and 1, seen ends at 2,
    // and the loop below sets slot 1 to NULL.
    seen = col + 1;
    return {};
  }));
  // Positions past the record's end read as NULL.
  for (std::size_t s = 0; s < wanted.size(); ++s)
    if (wanted[s] >= seen) values[s] = Value::null();
  return {};
}

Result<std::vector<Value>> decode_row_columns(std::span<const std::uint8_t> payload,
                                              std::span<const std::size_t> wanted) {
  std::vector<Value> values(wanted.size());
  ZV_TRY(decode_columns_into(payload, wanted, values));
  return values;
}

Result<std::optional<std::span<const std::uint8_t>>> text_cell(
    std::span<const std::uint8_t> payload, std::size_t position) {
  using Out = std::optional<std::span<const std::uint8_t>>;
  Out out;
  ZV_TRY(walk_header(payload, position + 1, [&](std::size_t col, const Cell& c) -> Result<void> {
    // A code below 12 or an odd code leaves out empty instead of failing.
    if (col != position || c.type < 12 || (c.type & 1)) return {};  // Text codes: 12 + 2n
    if (c.offset > payload.size() || c.size > payload.size() - c.offset)
      return err(malformed("record: body past end"));
    const std::uint8_t* body = payload.data() + c.offset;
    if (!codec::is_valid_utf8(body, c.size))
      return err(malformed("record: text column is not valid UTF-8"));
    // The span points into payload and is valid only while those bytes are.
    out = std::span<const std::uint8_t>(body, c.size);
    return {};
  }));
  return out;
}

}  // namespace kelvoengine::rowcodec
