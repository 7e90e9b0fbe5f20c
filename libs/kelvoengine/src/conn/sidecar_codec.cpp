/*
 * Serializes a PersistedColIndexes to CBOR and parses it back. Writer appends libcbor-encoded
 * heads and raw text bytes to one growing buffer, and the write_* helpers lay out each table
 * record with a fixed pair order. encode_sidecar then appends the CRC item by hand. decode_sidecar
 * first verifies that trailing CRC, then walks the bytes with Reader, whose every read checks
 * bounds and refuses indefinite lengths, while read_fields requires each known key of a map to
 * appear once. Text views handed out by Reader point into the input bytes, so they stay valid only
 * while that buffer does.
 */
#include "kelvoengine/conn/sidecar_codec.h"

#include <cbor.h>
#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

namespace kelvoengine::conn {

namespace {

// The "crc32" value: CBOR head of a 4-byte unsigned integer, then the CRC big-endian.
constexpr std::uint8_t kCrcItemHead = 0x1a;
// One head byte plus four CRC bytes; sidecar_checksum_ok takes exactly this many bytes off the
// end.
constexpr std::size_t kCrcItemSize = 5;

using eval::SortKey;

// ---- encoding (libcbor's encoders into one growing buffer) ----

class Writer {
 public:
  // A CBOR head takes at most 9 bytes (one initial byte plus an 8-byte argument), so reserving 9
  // lets each libcbor encoder write in place. An encoder returning 0 sets failed_, which
  // encode_sidecar checks once after all items are written.
  template <class F>
  void head(F&& encode) {
    reserve(9);
    const std::size_t n = encode(out_.data() + size_, out_.size() - size_);
    if (n == 0) failed_ = true;
    size_ += n;
  }
  void uint(std::uint64_t v) {
    head([&](unsigned char* p, std::size_t n) { return cbor_encode_uint(v, p, n); });
  }
  // CBOR stores a negative v as the argument -(v + 1). So -1 becomes 0 and INT64_MIN becomes
  // INT64_MAX, and the negation cannot overflow.
  void sint(std::int64_t v) {
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    const auto arg = static_cast<std::uint64_t>(-(v + 1));
    head([&](unsigned char* p, std::size_t n) { return cbor_encode_negint(arg, p, n); });
  }
  void boolean(bool v) {
    head([&](unsigned char* p, std::size_t n) { return cbor_encode_bool(v, p, n); });
  }
  void array(std::size_t len) {
    head([&](unsigned char* p, std::size_t n) { return cbor_encode_array_start(len, p, n); });
  }
  void map(std::size_t len) {
    head([&](unsigned char* p, std::size_t n) { return cbor_encode_map_start(len, p, n); });
  }
  // The head carries the byte length, then the bytes are copied raw. memcpy is skipped for an
  // empty view, whose data pointer may be null.
  void text(std::string_view s) {
    head([&](unsigned char* p, std::size_t n) { return cbor_encode_string_start(s.size(), p, n); });
    reserve(s.size());
    if (!s.empty()) std::memcpy(out_.data() + size_, s.data(), s.size());
    size_ += s.size();
  }
  // Uses the narrowest width that shortest_float_width finds exact, so 1.5 takes a 2-byte half and
  // 0.1 an 8-byte double.
  void real(double v) {
    switch (shortest_float_width(v)) {
      case 2:
        return head([&](unsigned char* p, std::size_t n) {
          return cbor_encode_half(static_cast<float>(v), p, n);
        });
      case 4:
        return head([&](unsigned char* p, std::size_t n) {
          return cbor_encode_single(static_cast<float>(v), p, n);
        });
      default:
        return head([&](unsigned char* p, std::size_t n) { return cbor_encode_double(v, p, n); });
    }
  }
  bool failed() const { return failed_; }
  // Trims the zero-filled slack that reserve leaves, so the result holds exactly the encoded
  // bytes.
  std::vector<std::uint8_t> take() {
    out_.resize(size_);
    return std::move(out_);
  }

 private:
  // out_.size() is the allocated length and size_ the written prefix. Growth takes the larger of
  // doubling and the need plus 4096 bytes, so appends stay amortized constant.
  void reserve(std::size_t extra) {
    if (out_.size() - size_ >= extra) return;
    out_.resize(std::max(out_.size() * 2, size_ + extra + 4096));
  }
  std::vector<std::uint8_t> out_;
  std::size_t size_ = 0;
  bool failed_ = false;
};

void write_keys(Writer& w, std::span<const std::int64_t> keys) {
  w.array(keys.size());
  for (std::int64_t k : keys) w.sint(k);
}

// Null is a bare text. Each other kind is a one-pair map from its kind name to the value, and a
// blob is an array of byte-valued unsigned integers. These are the shapes read_sort_key accepts.
void write_sort_key(Writer& w, const SortKey& key) {
  switch (key.kind()) {
    case SortKey::Kind::Null:
      return w.text("Null");
    case SortKey::Kind::Int:
      w.map(1);
      w.text("Int");
      return w.sint(std::get<std::int64_t>(key.v));
    case SortKey::Kind::Float:
      w.map(1);
      w.text("Float");
      return w.real(std::get<double>(key.v));
    case SortKey::Kind::Text:
      w.map(1);
      w.text("Text");
      return w.text(std::get<std::string>(key.v));
    case SortKey::Kind::Blob: {
      const auto& bytes = std::get<kelvobrain::codec::Bytes>(key.v);
      w.map(1);
      w.text("Blob");
      w.array(bytes.size());
      for (std::uint8_t b : bytes) w.uint(b);
      return;
    }
  }
}

void write_texts(Writer& w, const std::vector<std::string>& texts) {
  w.array(texts.size());
  for (const std::string& t : texts) w.text(t);
}

// Writes seven pairs, matching the seven slots read_table requires. Each nested map count (7, 3,
// 2, 3) must equal the pairs written after it, since CBOR definite lengths are fixed before the
// items.
void write_table(Writer& w, const PersistedTableIndex& t) {
  w.map(7);
  w.text("table");
  w.text(t.table);
  w.text("columns");
  write_texts(w, t.columns);
  w.text("generation");
  w.sint(t.generation);
  w.text("row_count");
  w.uint(t.row_count);

  w.text("index");
  w.map(3);
  w.text("columns");
  write_texts(w, t.index.columns());
  w.text("map");
  const exec::ColIndex::Map& col_map = *t.index.map();
  // The map length has to precede its pairs, so pairs across all columns are counted first. Each
  // pair's key is the array [column, tag] and its value is the posting list.
  std::size_t pairs = 0;
  for (const auto& [column, tags] : col_map) pairs += tags.size();
  w.map(pairs);
  for (const auto& entry : col_map) {
    const std::string& column = entry.first;
    entry.second.for_each([&](std::string_view tag, std::span<const std::int64_t> postings) {
      w.array(2);
      w.text(column);
      w.text(tag);
      write_keys(w, postings);
    });
  }
  w.text("built");
  w.boolean(t.index.built());

  w.text("id_index");
  w.map(2);
  w.text("map");
  // The file holds one row per id: an index with shared ids is stored unbuilt (rebuilt by
  // the reader on first use).
  const bool storable = t.id_index.built() && !t.id_index.has_shared_ids();
  const exec::IdIndex::Map& id_map = *t.id_index.map();
  w.map(storable ? id_map.size() : 0);
  if (storable)
    id_map.for_each([&](std::string_view id, std::span<const std::int64_t> key) {
      w.text(id);
      // Only the last posting of each id is written; read_id_index reads back exactly one value
      // per id.
      w.sint(key.back());
    });
  w.text("built");
  // built is written as storable, so an unbuilt or shared-id index arrives as an empty, unbuilt
  // map.
  w.boolean(storable);

  w.text("ordered_index");
  w.map(3);
  w.text("column");
  w.text(t.ordered_index.column());
  w.text("map");
  w.map(t.ordered_index.buckets().size());
  // Each bucket is one pair keyed by [class, sort key]. read_ordered_index refuses the file unless
  // these keys arrive strictly ascending.
  for (const auto& [key, bucket] : t.ordered_index.buckets()) {
    w.array(2);
    w.uint(key.cls);
    write_sort_key(w, key.key);
    write_keys(w, bucket);
  }
  w.text("built");
  w.boolean(t.ordered_index.built());
}

// ---- decoding (a bounds-checked reader over the bytes) ----

constexpr int kMaxSkipDepth = 64;

// Well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF); ASCII runs are
// checked eight bytes at a time.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Fast path: memcpy avoids an unaligned load, and a word with no high bit set is eight ASCII
    // bytes.
    if (i + 8 <= n) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // lo and hi bound the second byte only. E0 needs A0 or more (no overlong 3-byte forms), ED at
    // most 9F (no surrogates), F0 at least 90 (no overlong 4-byte forms) and F4 at most 8F
    // (nothing above U+10FFFF). Later bytes need only be continuations.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5 to FF and stray continuation bytes cannot lead a sequence.
      return false;
    }
    // The length check comes before p[i + 1] is read, so a sequence cut off at the end is refused
    // rather than read past.
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// A cursor over borrowed bytes. A copy, as read_sort_key makes, is an independent lookahead that
// assignment back commits.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes)
      : p_(bytes.data()), end_(p_ + bytes.size()) {}

  bool at_end() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // One head: major type and argument; definite lengths only.
  bool head(int& major, std::uint64_t& arg, int& info) {
    // info 0 to 23 is the argument itself, and 24 to 27 take 1, 2, 4 or 8 following big-endian
    // bytes. For example, 0x19 0x01 0x00 gives major 0 and argument 256.
    if (p_ == end_) return false;
    const std::uint8_t b = *p_++;
    major = b >> 5;
    info = b & 31;
    if (info < 24) {
      arg = static_cast<std::uint64_t>(info);
      return true;
    }
    int n = 0;
    switch (info) {
      case 24:
        n = 1;
        break;
      case 25:
        n = 2;
        break;
      case 26:
        n = 4;
        break;
      case 27:
        n = 8;
        break;
      default:
        return false;  // reserved or indefinite
    }
    if (remaining() < static_cast<std::size_t>(n)) return false;
    arg = 0;
    for (int i = 0; i < n; ++i) arg = (arg << 8) | *p_++;
    return true;
  }
  bool expect(int want_major, std::uint64_t& arg) {
    int major = 0, info = 0;
    return head(major, arg, info) && major == want_major;
  }
  // A length whose items take at least one byte each.
  bool length(int want_major, std::size_t& n) {
    // Every item takes at least one byte, so a count above the bytes left is refused. This bounds
    // the resize and reserve calls of the readers below by the input size.
    std::uint64_t arg = 0;
    if (!expect(want_major, arg) || arg > remaining()) return false;
    n = static_cast<std::size_t>(arg);
    return true;
  }
  bool array(std::size_t& n) { return length(4, n); }
  bool map(std::size_t& n) { return length(5, n); }
  bool text(std::string_view& s) {
    // The view points into the input and lives only as long as that buffer; invalid UTF-8 is
    // refused.
    std::uint64_t len = 0;
    if (!expect(3, len) || len > remaining() || !valid_utf8(p_, static_cast<std::size_t>(len)))
      return false;
    s = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }
  bool uint(std::uint64_t& v) { return expect(0, v); }
  bool sint(std::int64_t& v) {
    int major = 0, info = 0;
    std::uint64_t arg = 0;
    // Arguments above INT64_MAX are refused for both signs, and major 1 with argument INT64_MAX
    // yields INT64_MIN.
    if (!head(major, arg, info) || arg > static_cast<std::uint64_t>(INT64_MAX)) return false;
    if (major == 0) {
      v = static_cast<std::int64_t>(arg);
      return true;
    }
    if (major == 1) {
      v = -1 - static_cast<std::int64_t>(arg);
      return true;
    }
    return false;
  }
  bool boolean(bool& v) {
    // Matches the two simple-value bytes directly: 0xF4 is false and 0xF5 is true.
    if (p_ == end_ || (*p_ != 0xF4 && *p_ != 0xF5)) return false;
    v = *p_++ == 0xF5;
    return true;
  }
  bool real(double& v) {
    int major = 0, info = 0;
    std::uint64_t arg = 0;
    // Only the half, single and double forms (info 25, 26, 27) count as floats. Integers and other
    // major-7 items such as true are refused.
    if (!head(major, arg, info) || major != 7) return false;
    if (info == 25) {
      v = half_to_double(static_cast<std::uint16_t>(arg));
    } else if (info == 26) {
      float f = 0;
      const auto bits = static_cast<std::uint32_t>(arg);
      std::memcpy(&f, &bits, 4);
      v = f;
    } else if (info == 27) {
      std::memcpy(&v, &arg, 8);
    } else {
      return false;
    }
    return true;
  }
  // Steps over one item of any type so read_fields can ignore unknown keys. The depth cap keeps
  // deeply nested input from recursing without bound.
  bool skip(int depth = 0) {
    if (depth > kMaxSkipDepth) return false;
    int major = 0, info = 0;
    std::uint64_t arg = 0;
    if (!head(major, arg, info)) return false;
    switch (major) {
      case 0:
      case 1:
      case 7:
        return true;
      case 2:
        if (arg > remaining()) return false;
        p_ += arg;
        return true;
      case 3:
        if (arg > remaining() || !valid_utf8(p_, static_cast<std::size_t>(arg))) return false;
        p_ += arg;
        return true;
      case 4:
      case 5: {
        if (arg > remaining()) return false;
        // A map holds two items per pair. arg was checked against remaining(), so doubling it
        // cannot overflow.
        const std::uint64_t items = major == 5 ? arg * 2 : arg;
        for (std::uint64_t i = 0; i < items; ++i)
          if (!skip(depth + 1)) return false;
        return true;
      }
      case 6:
        // A tag is followed by exactly one item, its content.
        return skip(depth + 1);
      default:
        return false;
    }
  }

 private:
  // Exponent 0 is subnormal (mant * 2^-24) and 31 is infinity or NaN. Example: 0x3C00 has exponent
  // 15 and mantissa 0, giving 1024 * 2^-10 = 1.0.
  static double half_to_double(std::uint16_t h) {
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    double v;
    if (exp == 0) {
      v = std::ldexp(mant, -24);
    } else if (exp == 31) {
      v = mant ? std::nan("") : INFINITY;
    } else {
      v = std::ldexp(mant + 1024, exp - 25);
    }
    return (h & 0x8000) ? -v : v;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Reads a map whose keys are texts; field(key) reads one known value and returns
// 1 (read), 0 (failed) or -1 (unknown key: skipped). Each of `required` known keys must
// appear exactly once.
template <class Field>
bool read_fields(Reader& r, int required, Field&& field) {
  std::size_t n = 0;
  if (!r.map(n)) return false;
  // seen is a bitmask of slot numbers, so slots must stay below 32, and a repeated slot fails.
  // When field only assigns slots below required, count == required means every slot was read
  // once.
  std::uint32_t seen = 0;
  int count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view key;
    if (!r.text(key)) return false;
    int slot = -1;
    const int got = field(key, slot);
    if (got == 0) return false;
    if (got < 0) {
      if (!r.skip()) return false;
      continue;
    }
    if (seen & (1u << slot)) return false;
    seen |= 1u << slot;
    ++count;
  }
  return count == required;
}

bool read_keys(Reader& r, std::vector<std::int64_t>& keys) {
  std::size_t n = 0;
  if (!r.array(n)) return false;
  // n is bounded by the remaining bytes, so this resize cannot exceed the input size.
  keys.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!r.sint(keys[i])) return false;
  return true;
}

bool read_texts(Reader& r, std::vector<std::string>& out) {
  std::size_t n = 0;
  if (!r.array(n)) return false;
  // Clears out first, so its earlier contents never mix with the file's.
  out.clear();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view s;
    if (!r.text(s)) return false;
    out.emplace_back(s);
  }
  return true;
}

// Reads a posting list straight into the builder's value array.
bool read_keys_into(Reader& r, exec::PostingTable::Builder& builder) {
  std::size_t n = 0;
  if (!r.array(n)) return false;
  // Fills the span returned by the builder's extend for the n postings in place.
  for (std::int64_t& key : builder.extend(n))
    if (!r.sint(key)) return false;
  return true;
}

bool read_col_index(Reader& r, exec::ColIndex& out) {
  std::vector<std::string> columns;
  // One flat table per indexed column, filled in file order.
  std::vector<std::pair<std::string, exec::PostingTable::Builder>> per_column;
  bool built = false;
  const bool ok = read_fields(r, 3, [&](std::string_view key, int& slot) -> int {
    if (key == "columns") return slot = 0, read_texts(r, columns) ? 1 : 0;
    if (key == "built") return slot = 2, r.boolean(built) ? 1 : 0;
    if (key != "map") return -1;
    slot = 1;
    std::size_t n = 0;
    if (!r.map(n)) return 0;
    exec::PostingTable::Builder* tags = nullptr;
    std::string_view last_column;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t two = 0;
      std::string_view column, tag;
      if (!r.array(two) || two != 2 || !r.text(column) || !r.text(tag)) return 0;
      // Consecutive pairs of one column reuse tags without a search, and last_column views the
      // input bytes. A column that comes back after another one is found again by the linear
      // search, so a column's tags need not be contiguous.
      if (!tags || column != last_column) {
        auto it = std::ranges::find(per_column, column, [](const auto& c) { return c.first; });
        if (it == per_column.end())
          it = per_column.emplace(per_column.end(), column, exec::PostingTable::Builder{});
        // tags is reassigned right after emplace, because emplace can reallocate per_column and
        // move its builders.
        tags = &it->second;
        last_column = column;
      }
      tags->begin(tag);
      if (!read_keys_into(r, *tags)) return 0;
    }
    return 1;
  });
  if (!ok) return false;
  auto map = std::make_shared<exec::ColIndex::Map>();
  for (auto& [column, builder] : per_column) {
    // A tag repeated within a column refuses the file.
    std::optional<exec::PostingTable> table = std::move(builder).finish();
    if (!table) return false;
    exec::PostingMap tags(std::move(*table));
    // A column whose table came out empty is left out of the map.
    if (!tags.empty()) map->insert_or_assign(column, std::move(tags));
  }
  // out is assigned only after the whole record parsed, so a refused record leaves it unchanged.
  out = exec::ColIndex(std::move(columns));
  out.adopt(std::move(map), built);
  return true;
}

bool read_id_index(Reader& r, exec::IdIndex& out) {
  exec::PostingTable::Builder ids;
  bool built = false;
  const bool ok = read_fields(r, 2, [&](std::string_view key, int& slot) -> int {
    if (key == "built") return slot = 1, r.boolean(built) ? 1 : 0;
    if (key != "map") return -1;
    slot = 0;
    std::size_t n = 0;
    if (!r.map(n)) return 0;
    // One posting is read per id, so n is passed for both.
    ids.reserve(n, n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view id;
      if (!r.text(id)) return 0;
      ids.begin(id);
      if (!r.sint(ids.extend(1)[0])) return 0;
    }
    return 1;
  });
  if (!ok) return false;
  // An id repeated refuses the file.
  std::optional<exec::PostingTable> table = std::move(ids).finish();
  if (!table) return false;
  out.adopt(std::make_shared<const exec::IdIndex::Map>(std::move(*table)), built);
  return true;
}

bool read_sort_key(Reader& r, SortKey& out) {
  std::string_view head;
  {
    // "Null" is a bare text; every other variant is a map of one pair.
    Reader probe = r;
    // probe moves only on success, and r takes its position only for "Null". A non-text item is
    // then read from its start as a map, and any other text is refused.
    if (probe.text(head)) {
      if (head != "Null") return false;
      r = probe;
      out.v = std::monostate{};
      return true;
    }
  }
  std::size_t n = 0;
  if (!r.map(n) || n != 1 || !r.text(head)) return false;
  if (head == "Int") {
    std::int64_t v = 0;
    if (!r.sint(v)) return false;
    out.v = v;
  } else if (head == "Float") {
    double v = 0;
    if (!r.real(v)) return false;
    out.v = v;
  } else if (head == "Text") {
    std::string_view s;
    if (!r.text(s)) return false;
    out.v = std::string(s);
  } else if (head == "Blob") {
    std::size_t len = 0;
    if (!r.array(len)) return false;
    // len is bounded by the remaining bytes, and each element must be an unsigned integer of at
    // most 255.
    kelvobrain::codec::Bytes bytes(len);
    for (std::size_t i = 0; i < len; ++i) {
      std::uint64_t b = 0;
      if (!r.uint(b) || b > 255) return false;
      bytes[i] = static_cast<std::uint8_t>(b);
    }
    out.v = std::move(bytes);
  } else {
    return false;
  }
  return true;
}

bool read_ordered_index(Reader& r, exec::OrderedColIndex& out) {
  std::string column;
  exec::OrderedColIndex::Buckets buckets;
  bool built = false;
  const bool ok = read_fields(r, 3, [&](std::string_view key, int& slot) -> int {
    if (key == "built") return slot = 2, r.boolean(built) ? 1 : 0;
    if (key == "column") {
      slot = 0;
      std::string_view s;
      if (!r.text(s)) return 0;
      column = s;
      return 1;
    }
    if (key != "map") return -1;
    slot = 1;
    std::size_t n = 0;
    if (!r.map(n)) return 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t two = 0;
      std::uint64_t cls = 0;
      eval::OrderKey order;
      if (!r.array(two) || two != 2 || !r.uint(cls) || cls > 255 || !read_sort_key(r, order.key))
        return 0;
      order.cls = static_cast<std::uint8_t>(cls);
      // Buckets arrive ascending: append at the end; a key out of order or repeated is refused.
      if (!buckets.empty() && !exec::OrderKeyLess{}(buckets.rbegin()->first, order)) return 0;
      auto it =
          buckets.emplace_hint(buckets.end(), std::move(order), exec::OrderedColIndex::Bucket{});
      if (!read_keys(r, it->second)) return 0;
    }
    return 1;
  });
  if (!ok) return false;
  out = exec::OrderedColIndex(std::move(column));
  out.adopt(std::move(buckets), built);
  return true;
}

bool read_table(Reader& r, PersistedTableIndex& t) {
  // Slots 0 to 6 cover the seven keys write_table emits; unknown keys are skipped.
  return read_fields(r, 7, [&](std::string_view key, int& slot) -> int {
    if (key == "table") {
      slot = 0;
      std::string_view s;
      if (!r.text(s)) return 0;
      t.table = s;
      return 1;
    }
    if (key == "columns") return slot = 1, read_texts(r, t.columns) ? 1 : 0;
    if (key == "generation") return slot = 2, r.sint(t.generation) ? 1 : 0;
    if (key == "row_count") return slot = 3, r.uint(t.row_count) ? 1 : 0;
    if (key == "index") return slot = 4, read_col_index(r, t.index) ? 1 : 0;
    if (key == "id_index") return slot = 5, read_id_index(r, t.id_index) ? 1 : 0;
    if (key == "ordered_index") return slot = 6, read_ordered_index(r, t.ordered_index) ? 1 : 0;
    return -1;
  });
}

}  // namespace

int shortest_float_width(double value) {
  // A half holds NaN, infinity and zero. A value that changes when rounded to float needs a
  // double, and one above 65504, the largest finite half, needs a single.
  if (std::isnan(value) || std::isinf(value) || value == 0.0) return 2;
  if (static_cast<double>(static_cast<float>(value)) != value) return 8;
  const double mag = std::fabs(value);
  if (mag > 65504.0) return 4;
  // Half: 11 significant bits in the normal range (exponent >= -14), multiples of 2^-24 below.
  const int exp = std::ilogb(mag);
  const int ulp_exp = exp < -14 ? -24 : exp - 10;
  const double units = std::ldexp(mag, -ulp_exp);
  return units == std::floor(units) ? 2 : 4;
}

std::optional<std::vector<std::uint8_t>> encode_sidecar(const PersistedColIndexes& file,
                                                        std::string& error) {
  Writer w;
  w.map(4);
  w.text("format_version");
  w.uint(file.format_version);
  w.text("database_id");
  w.text(file.database_id);
  w.text("tables");
  w.array(file.tables.size());
  for (const PersistedTableIndex& t : file.tables) write_table(w, t);
  // The Writer writes the "crc32" key, but its value is appended by hand after the buffer is
  // taken. The CRC therefore covers every byte up to and including that key.
  w.text("crc32");
  if (w.failed()) {
    error = "CBOR encoder refused an item";
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes = w.take();
  const std::uint32_t crc = libdeflate_crc32(0, bytes.data(), bytes.size());
  bytes.push_back(kCrcItemHead);
  // Big-endian and always four bytes, even for a small CRC, so the file ends in exactly
  // kCrcItemSize bytes.
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<std::uint8_t>(crc >> shift));
  return bytes;
}

bool sidecar_checksum_ok(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kCrcItemSize) return false;
  // Example: a 100-byte file has body 95. Byte 95 must be 0x1a, and bytes 96 to 99 hold the CRC of
  // bytes 0 to 94.
  const std::size_t body = bytes.size() - kCrcItemSize;
  if (bytes[body] != kCrcItemHead) return false;
  std::uint32_t stored = 0;
  for (std::size_t i = body + 1; i < bytes.size(); ++i) stored = (stored << 8) | bytes[i];
  return libdeflate_crc32(0, bytes.data(), body) == stored;
}

std::optional<PersistedColIndexes> decode_sidecar(std::span<const std::uint8_t> bytes) {
  // The checksum is verified before parsing. The parsed crc32 value is then read only for shape
  // and not compared again.
  if (!sidecar_checksum_ok(bytes)) return std::nullopt;
  Reader r(bytes);
  PersistedColIndexes file;
  const bool ok = read_fields(r, 4, [&](std::string_view key, int& slot) -> int {
    if (key == "format_version") return slot = 0, r.uint(file.format_version) ? 1 : 0;
    if (key == "database_id") {
      std::string_view id;
      if (!r.text(id)) return 0;
      file.database_id = std::string(id);
      return slot = 2, 1;
    }
    if (key == "crc32") {
      std::uint64_t crc = 0;
      return slot = 3, r.uint(crc) ? 1 : 0;
    }
    if (key != "tables") return -1;
    slot = 1;
    std::size_t n = 0;
    if (!r.array(n)) return 0;
    for (std::size_t i = 0; i < n; ++i) {
      PersistedTableIndex t;
      if (!read_table(r, t)) return 0;
      file.tables.push_back(std::move(t));
    }
    return 1;
  });
  // Bytes left after the top map are refused.
  if (!ok || !r.at_end()) return std::nullopt;
  return file;
}

}  // namespace kelvoengine::conn
