/*
 * Decodes, searches and builds B-tree leaf and interior pages. A page carries a kind byte, a cell
 * count, a content start and a sibling slot at fixed offsets, then an array of 2-byte cell
 * pointers; cells are packed downward from kUsableEnd in index order. A leaf cell is a key varint,
 * a length varint and either the inline payload or, when the length exceeds the inline limit, a
 * 4-byte overflow page number; an interior cell is a 4-byte child page and then a key varint, and
 * the sibling slot holds the rightmost child. Key lookups first try peek-based fast paths that
 * give up at the first anomaly, then rerun the checked ZV_TRY decoders, which produce the error.
 * Whole pages are built by pack_cells, while the in-place helpers edit an image that is already
 * packed and read its header unchecked.
 */
#include "kelvobrain/btree/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "support/fault.h"

namespace kelvobrain::btree::page {
namespace {

// Written as a subtraction so that offset + width cannot wrap around.
bool fits(PageView page, std::size_t offset, std::size_t width) {
  return offset <= page.size() && width <= page.size() - offset;
}

// The key varint at pos, decoded without building errors; false when it would run past
// the page (the checked decoder then reports it).
inline bool peek_varint(PageView page, std::size_t pos, std::uint64_t& value) {
  // Varints are big-endian 7-bit groups with the high bit set on every byte but the last; a ninth
  // byte, when reached, adds all 8 of its bits. For example, bytes 0x81 0x00 decode as (1 << 7) |
  // 0 = 128.
  const std::uint8_t* p = page.data();
  const std::size_t end = page.size();
  std::uint64_t v = 0;
  // With kMaxVarintLen bytes left no read can leave the buffer, so this branch skips the per-byte
  // checks.
  if (pos + codec::kMaxVarintLen <= end) {  // the usual case: no bounds to watch
    for (std::size_t i = 0; i < 8; ++i) {
      const std::uint8_t b = p[pos + i];
      v = (v << 7) | (b & 0x7f);
      if (b < 0x80) {
        value = v;
        return true;
      }
    }
    value = (v << 8) | p[pos + 8];
    return true;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    if (pos + i >= end) return false;
    const std::uint8_t b = p[pos + i];
    v = (v << 7) | (b & 0x7f);
    if (b < 0x80) {
      value = v;
      return true;
    }
  }
  // The ninth byte must itself lie inside the buffer.
  if (pos + 8 >= end) return false;
  value = (v << 8) | p[pos + 8];
  return true;
}

// The pointer of cell i when the pointer array holds it and it lies in the usable area;
// 0 otherwise (never a valid pointer).
inline std::size_t peek_cell_ptr(PageView page, std::size_t i) {
  const std::size_t slot = kCellPointersOffset + 2 * i;
  if (slot + 2 > page.size()) return 0;
  const std::size_t ptr = load_u16(page.data() + slot);
  // Pointers into the header or past kUsableEnd are reported as 0, the same answer as a slot
  // outside the buffer.
  return ptr < kPageHeaderSize || ptr >= kUsableEnd ? 0 : ptr;
}

// Where the key starts in a cell: leaf cells begin with it, interior cells hold the 4-byte
// child page first.
constexpr std::size_t kLeafKeyOffset = 0;
constexpr std::size_t kInteriorKeyOffset = 4;

// The key of cell i; false when its pointer or varint is damaged.
inline bool peek_cell_key(PageView page, std::size_t i, std::size_t key_offset, std::int64_t& key) {
  const std::size_t ptr = peek_cell_ptr(page, i);
  std::uint64_t v = 0;
  if (ptr == 0 || !peek_varint(page, ptr + key_offset, v)) return false;
  // Keys are stored as the uint64 bit pattern of the int64, so a negative key encodes as a large
  // varint and converts back unchanged here.
  key = static_cast<std::int64_t>(v);
  return true;
}

// The cell count, or -1 when the header does not fit the buffer.
inline long peek_count(PageView page) {
  return page.size() < kCellCountOffset + 2 ? -1 : load_u16(page.data() + kCellCountOffset);
}

}  // namespace

// ---- B-tree pages ----

Result<PageKind> page_kind(PageView page) {
  // An empty buffer is a caller bug and goes to support::fault, whereas an unknown kind byte is
  // reported as store damage.
  if (page.empty()) support::fault("page_kind: empty page buffer");
  const std::uint8_t b = page[kKindOffset];
  if (b == static_cast<std::uint8_t>(PageKind::Leaf)) return PageKind::Leaf;
  if (b == static_cast<std::uint8_t>(PageKind::Interior)) return PageKind::Interior;
  return err(StoreError::integrity(fmt::format("unknown page-type byte {:#04x}", b)));
}

Result<LeafHeader> read_leaf_header(PageView page) {
  const std::uint16_t count = ZV_TRY(read_u16(page, kCellCountOffset));
  const std::uint16_t start = ZV_TRY(read_u16(page, kContentStartOffset));
  return LeafHeader{count, start};
}

Result<std::uint32_t> get_sibling(PageView page) { return read_u32(page, kSiblingOffset); }

Result<std::size_t> leaf_cell_ptr(PageView page, std::size_t index) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Rejects an index whose pointer slot offset kCellPointersOffset + 2 * index would not fit in
  // size_t.
  if (index > (kMax - kCellPointersOffset) / 2) {
    return err(
        StoreError::integrity(fmt::format("leaf cell index {} pointer offset overflow", index)));
  }
  const std::uint16_t ptr = ZV_TRY(read_u16(page, kCellPointersOffset + 2 * index));
  if (ptr < kPageHeaderSize || ptr >= kUsableEnd) {
    return err(StoreError::integrity(
        fmt::format("leaf cell {} pointer {} outside usable area", index, ptr)));
  }
  return std::size_t{ptr};
}

Result<LeafCellRaw> read_leaf_cell_raw(PageView page, std::size_t index, std::size_t inline_limit) {
  const std::size_t ptr = ZV_TRY(leaf_cell_ptr(page, index));
  const codec::Varint key = ZV_TRY(codec::decode_varint(page.data(), page.size(), ptr));
  const std::size_t len_pos = ptr + key.length;
  const codec::Varint len = ZV_TRY(codec::decode_varint(page.data(), page.size(), len_pos));
  // A cell is spilled exactly when its declared length exceeds inline_limit; body_offset is the
  // first byte after the length varint.
  return LeafCellRaw{static_cast<std::int64_t>(key.value), len.value, len_pos + len.length,
                     len.value > inline_limit};
}

Result<std::uint32_t> read_spilled_pointer(PageView page, std::size_t offset) {
  return read_u32(page, offset);
}

namespace {

// End of the cell body, or an error when it lies past the buffer.
Result<std::size_t> cell_body_end(PageView page, std::size_t index, std::size_t start,
                                  const LeafCellRaw& cell) {
  // A spilled cell keeps only the 4-byte first overflow page on the page; an inline one keeps all
  // payload_len bytes.
  const std::uint64_t body = cell.spilled ? 4 : cell.payload_len;
  const std::uint64_t room = page.size() - cell.body_offset;  // body_offset <= size
  if (body > room) {
    // Saturates the reported end so the message cannot show a wrapped value.
    const std::uint64_t end = body > std::numeric_limits<std::uint64_t>::max() - cell.body_offset
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : cell.body_offset + body;
    return err(StoreError::integrity(
        fmt::format("leaf cell {} spans [{}, {}) past the page", index, start, end)));
  }
  return cell.body_offset + static_cast<std::size_t>(body);
}

}  // namespace

// Returns the whole cell, key and length included, so a rebalance can copy it to another page byte
// for byte.
Result<CellRef> raw_leaf_cell_bytes(PageView page, std::size_t index, std::size_t inline_limit) {
  const std::size_t start = ZV_TRY(leaf_cell_ptr(page, index));
  const LeafCellRaw cell = ZV_TRY(read_leaf_cell_raw(page, index, inline_limit));
  const std::size_t end = ZV_TRY(cell_body_end(page, index, start, cell));
  return page.subspan(start, end - start);
}

Result<std::vector<CellRef>> raw_leaf_cells(PageView page, std::size_t inline_limit) {
  const std::uint16_t count = ZV_TRY(read_u16(page, kCellCountOffset));
  std::vector<CellRef> cells;
  // One slot beyond count, so a single extra cell can be appended to the result without
  // reallocating.
  cells.reserve(count + 1u);
  const std::uint8_t* p = page.data();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t slot = kCellPointersOffset + 2 * i;
    if (!fits(page, slot, 2)) return err(out_of_bounds(2, slot));
    const std::size_t start = load_u16(p + slot);
    if (start < kPageHeaderSize || start >= kUsableEnd) {
      return err(StoreError::integrity(
          fmt::format("leaf cell {} pointer {} outside usable area", i, start)));
    }
    // Fast path for a well-formed cell well inside the page; anything else takes the
    // checked route, which also produces the error.
    if (start + 2 * codec::kMaxVarintLen <= page.size()) {
      std::size_t pos = start;
      while (pos < start + 8 && (p[pos] & 0x80)) ++pos;  // skip the key varint
      // Steps over the key's final byte, which is either the byte without the high bit or the
      // ninth byte.
      ++pos;
      std::uint64_t len = 0;
      std::size_t n = 0;
      while (n < 8 && (p[pos + n] & 0x80)) len = (len << 7) | (p[pos + n++] & 0x7f);
      // Decodes the length exactly as peek_varint does, and body is the first byte after it.
      len = n == 8 ? (len << 8) | p[pos + 8] : (len << 7) | p[pos + n];
      const std::size_t body = pos + (n == 8 ? 9 : n + 1);
      const std::uint64_t body_len = len > inline_limit ? 4 : len;
      // A body that does not fit falls through to the checked route, which decodes again and
      // reports the overrun.
      if (body_len <= page.size() - body) {
        cells.push_back(page.subspan(start, body + static_cast<std::size_t>(body_len) - start));
        continue;
      }
    }
    const codec::Varint key = ZV_TRY(codec::decode_varint(p, page.size(), start));
    const std::size_t len_pos = start + key.length;
    const codec::Varint len = ZV_TRY(codec::decode_varint(p, page.size(), len_pos));
    const LeafCellRaw cell{static_cast<std::int64_t>(key.value), len.value, len_pos + len.length,
                           len.value > inline_limit};
    const std::size_t end = ZV_TRY(cell_body_end(page, i, start, cell));
    cells.push_back(page.subspan(start, end - start));
  }
  return cells;
}

// For a spilled cell the span returned is the 4-byte overflow pointer, not the value.
Result<CellRef> inline_payload(PageView page, std::size_t index, const LeafCellRaw& cell) {
  const std::size_t start = ZV_TRY(leaf_cell_ptr(page, index));
  const std::size_t end = ZV_TRY(cell_body_end(page, index, start, cell));
  return page.subspan(cell.body_offset, end - cell.body_offset);
}

Result<std::vector<std::int64_t>> read_leaf_keys(PageView page, std::size_t inline_limit) {
  const LeafHeader h = ZV_TRY(read_leaf_header(page));
  std::vector<std::int64_t> keys;
  keys.reserve(h.cell_count);
  for (std::size_t i = 0; i < h.cell_count; ++i) {
    const std::size_t ptr = ZV_TRY(leaf_cell_ptr(page, i));
    (void)inline_limit;  // the key does not depend on where the body lives
    const codec::Varint key = ZV_TRY(codec::decode_varint(page.data(), page.size(), ptr));
    keys.push_back(static_cast<std::int64_t>(key.value));
  }
  return keys;
}

Result<std::int64_t> leaf_key_at(PageView page, std::size_t index) {
  // The index bound keeps the slot arithmetic in peek_cell_ptr from wrapping; larger indexes and
  // damaged cells take the checked route.
  if (std::int64_t key = 0;
      index <= kUsableEnd && peek_cell_key(page, index, kLeafKeyOffset, key)) {
    return key;
  }
  const std::size_t ptr = ZV_TRY(leaf_cell_ptr(page, index));
  const codec::Varint key = ZV_TRY(codec::decode_varint(page.data(), page.size(), ptr));
  return static_cast<std::int64_t>(key.value);
}

namespace {

// Narrows a lower-bound search over a page's strictly increasing keys by interpolation. On
// entry the answer (first index whose key >= `key`) is in [0, count]; on success it is in
// [lo, hi]. Keys spread evenly (row ids, timestamps, dense ranges) land on the answer in one
// probe, where bisection touches log2(count) cells, each a likely cache miss; uneven keys
// cost at most kInterpolationProbes extra probes before bisection takes over. False on a
// damaged cell.
constexpr int kInterpolationProbes = 2;
constexpr std::size_t kInterpolationMinCount = 16;

bool interpolate_lower_bound(PageView page, std::size_t count, std::size_t key_offset,
                             std::int64_t key, std::size_t& lo, std::size_t& hi) {
  const auto key_at = [&](std::size_t i, std::int64_t& k) {
    return peek_cell_key(page, i, key_offset, k);
  };
  // [0, count] always holds the answer, so it is the fallback result whenever interpolation is
  // skipped.
  lo = 0;
  hi = count;
  if (count < kInterpolationMinCount) return true;
  std::int64_t ka = 0, kb = 0;
  if (!key_at(0, ka) || !key_at(count - 1, kb)) return false;
  // Covers keys at or below the first key, including equality, where index 0 is the answer.
  if (key <= ka) {
    hi = 0;
    return true;
  }
  if (key > kb) {
    lo = count;
    return true;
  }
  // Invariant: key(a) < key <= key(b).
  std::size_t a = 0, b = count - 1;
  // ka < kb keeps range nonzero; b - a > 1 guarantees an index strictly between a and b to probe.
  for (int round = 0; round < kInterpolationProbes && b - a > 1 && ka < kb; ++round) {
    // Unsigned differences give the true distance even when ka is negative and key is positive,
    // because key > ka.
    const auto gap = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(ka);
    const auto range = static_cast<std::uint64_t>(kb) - static_cast<std::uint64_t>(ka);
    std::uint64_t scaled = 0;  // gap * (b - a) / range, in 64 bits when the product fits
    // gap never exceeds range, so the offset is at most b - a; the 128-bit product is used only
    // when gap * (b - a) overflows 64 bits. For 16 keys 0, 10, …, 150 and key 70: gap 70, range
    // 150, b - a = 15, so the offset is 70 * 15 / 150 = 7, and the probe at 7 finds 70 and returns
    // lo = hi = 7.
    const std::uint64_t offset =
        __builtin_mul_overflow(gap, std::uint64_t{b - a}, &scaled)
            ? static_cast<std::uint64_t>(static_cast<unsigned __int128>(gap) * (b - a) / range)
            : scaled / range;
    // Clamping keeps the probe strictly inside (a, b), so each round shrinks the interval.
    const std::size_t pos = std::clamp(a + offset, a + 1, b - 1);
    std::int64_t kp = 0;
    if (!key_at(pos, kp)) return false;
    // With strictly increasing keys, an exact hit is the lower bound itself.
    if (kp == key) {
      lo = hi = pos;
      return true;
    }
    if (kp < key) {
      a = pos;
      ka = kp;
    } else {
      b = pos;
      kb = kp;
    }
  }
  // key(a) < key <= key(b) still holds, so the answer lies in [a + 1, b].
  lo = a + 1;
  hi = b;
  return true;
}

// leaf_lower_bound on a well-formed page; nullopt at the first anomaly, which the checked
// search then reports.
std::optional<std::size_t> leaf_lower_bound_fast(PageView page, std::int64_t key) {
  const long count = peek_count(page);
  if (count < 0) return std::nullopt;
  std::size_t lo = 0, hi = 0;
  if (!interpolate_lower_bound(page, static_cast<std::size_t>(count), kLeafKeyOffset, key, lo,
                               hi)) {
    return std::nullopt;
  }
  // Four-way steps while the range is long: the three probed keys are independent loads,
  // which a page not yet in the processor's cache serves together rather than one miss
  // after another.
  while (hi - lo >= 8) {
    // Since hi - lo is at least 8, step is at least 2 and the three probes are distinct and
    // ordered.
    const std::size_t step = (hi - lo) / 4;
    const std::size_t mid[3] = {lo + step, lo + 2 * step, lo + 3 * step};
    std::int64_t probe[3];
    for (int j = 0; j < 3; ++j) {
      if (!peek_cell_key(page, mid[j], kLeafKeyOffset, probe[j])) return std::nullopt;
    }
    // The first probe at or above key bounds the answer: it lies in the quarter that ends at that
    // probe. Past all three, the answer lies above mid[2].
    if (probe[0] >= key) {
      hi = mid[0];
    } else if (probe[1] >= key) {
      lo = mid[0] + 1;
      hi = mid[1];
    } else if (probe[2] >= key) {
      lo = mid[1] + 1;
      hi = mid[2];
    } else {
      lo = mid[2] + 1;
    }
  }
  // A plain bisection finishes the last few entries.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::int64_t k = 0;
    if (!peek_cell_key(page, mid, kLeafKeyOffset, k)) return std::nullopt;
    if (k < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

Result<std::size_t> leaf_lower_bound(PageView page, std::int64_t key) {
  if (const auto fast = leaf_lower_bound_fast(page, key)) return *fast;
  // The checked search starts again from the whole [0, count] range and reports the first damaged
  // cell it meets.
  const std::uint16_t count = ZV_TRY(read_u16(page, kCellCountOffset));
  std::size_t lo = 0, hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (ZV_TRY(leaf_key_at(page, mid)) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Bytes encode_inline_cell(std::int64_t key, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(18 + payload.size());
  codec::append_varint(out, static_cast<std::uint64_t>(key));
  codec::append_varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Readers know the body is a pointer only because total_len exceeds their inline limit, so this
// encoding matches readers only when total_len is above that limit.
Bytes encode_spilled_cell(std::int64_t key, std::uint64_t total_len,
                          std::uint32_t first_overflow_page) {
  Bytes out;
  out.reserve(22);
  codec::append_varint(out, static_cast<std::uint64_t>(key));
  codec::append_varint(out, total_len);
  out.resize(out.size() + 4);
  store_u32(out.data() + out.size() - 4, first_overflow_page);
  return out;
}

// For key 5 and a 10-byte payload under the limit this gives 1 + 1 + 10 = 12; above the limit the
// body counts as 4.
std::size_t on_page_cell_size(std::int64_t key, std::uint64_t len, std::size_t inline_limit) {
  return codec::varint_len(static_cast<std::uint64_t>(key)) + codec::varint_len(len) +
         (len <= inline_limit ? static_cast<std::size_t>(len) : 4);
}

namespace {

// Packs cells downward from 8188 and writes the B-tree page header; nullptr on overflow.
template <class CellAt>
bool pack_cells(Bytes& p, std::size_t n, CellAt&& cell_at, std::uint8_t kind, std::uint32_t right) {
  // The cell count must fit the 16-bit count field.
  if (n > 0xffff) return false;
  std::size_t top = kUsableEnd;
  // Cell bytes may not descend into the pointer array, which needs 2 bytes for each of the n
  // cells.
  const std::size_t floor = kCellPointersOffset + 2 * n;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [data, size] = cell_at(i);
    // The first test stops top - size from wrapping; the second keeps the cell above the pointer
    // array.
    if (size > top || top - size < floor) return false;
    top -= size;
    std::memcpy(p.data() + top, data, size);
    store_u16(p.data() + kCellPointersOffset + 2 * i, static_cast<std::uint16_t>(top));
  }
  p[kKindOffset] = kind;
  store_u16(p.data() + kCellCountOffset, static_cast<std::uint16_t>(n));
  store_u16(p.data() + kContentStartOffset, static_cast<std::uint16_t>(top));
  p[7] = 0;
  // The sibling slot takes the right sibling for a leaf and the rightmost child for an interior
  // page.
  store_u32(p.data() + kSiblingOffset, right);
  return true;
}

struct CellSlice {
  const std::uint8_t* data;
  std::size_t size;
};

}  // namespace

Result<Bytes> write_leaf_from_raw(std::span<const CellRef> cells, std::uint32_t right_sibling) {
  Bytes p(kPageSize, 0);
  // Cells are copied verbatim in the order given, so the order of cells decides both the index
  // order and the placement.
  const bool ok = pack_cells(
      p, cells.size(),
      [&](std::size_t i) {
        return CellSlice{cells[i].data(), cells[i].size()};
      },
      static_cast<std::uint8_t>(PageKind::Leaf), right_sibling);
  if (!ok) return err(StoreError::integrity("leaf page overflow while packing cells"));
  return p;
}

namespace {

// Opens room for a cell of `size` bytes at index of a packed image (cells packed downward
// from kUsableEnd in index order) and returns where its bytes go: the cells from index on
// move down by size and their pointers shift up one slot.
std::uint8_t* open_cell_in_place(Bytes& page, std::size_t index, std::size_t size) {
  std::uint8_t* p = page.data();
  const std::size_t n = load_u16(p + kCellCountOffset);
  const std::size_t top = load_u16(p + kContentStartOffset);
  // end is where the cell before index begins (or kUsableEnd for index 0); the new cell goes in
  // [end - size, end). With cells of 10 and 20 bytes at kUsableEnd - 10 and kUsableEnd - 30,
  // inserting 5 bytes at index 1 moves the 20-byte cell to kUsableEnd - 35 and places the new cell
  // at kUsableEnd - 15.
  const std::size_t end =
      index == 0 ? kUsableEnd : load_u16(p + kCellPointersOffset + 2 * (index - 1));
  // No room is checked here, so a caller must first confirm the space, for instance with
  // cell_fits_packed.
  std::memmove(p + top - size, p + top, end - top);
  // Walks from the top down so each pointer slot is read before it is overwritten.
  for (std::size_t j = n; j > index; --j) {
    const std::uint16_t moved = load_u16(p + kCellPointersOffset + 2 * (j - 1));
    store_u16(p + kCellPointersOffset + 2 * j, static_cast<std::uint16_t>(moved - size));
  }
  store_u16(p + kCellPointersOffset + 2 * index, static_cast<std::uint16_t>(end - size));
  store_u16(p + kCellCountOffset, static_cast<std::uint16_t>(n + 1));
  store_u16(p + kContentStartOffset, static_cast<std::uint16_t>(top - size));
  return p + end - size;
}

}  // namespace

void insert_inline_cell_in_place(Bytes& page, std::size_t index, std::int64_t key,
                                 std::span<const std::uint8_t> payload) {
  // The room is sized by on_page_cell_size with kInlineLimit, which matches the bytes written
  // below only when the payload is no longer than kInlineLimit.
  std::uint8_t* cell =
      open_cell_in_place(page, index, on_page_cell_size(key, payload.size(), kInlineLimit));
  cell += codec::put_varint(cell, static_cast<std::uint64_t>(key));
  cell += codec::put_varint(cell, payload.size());
  if (!payload.empty()) std::memcpy(cell, payload.data(), payload.size());
}

void insert_interior_cell_in_place(Bytes& page, std::size_t index, std::uint32_t child,
                                   std::int64_t key) {
  std::uint8_t* cell =
      open_cell_in_place(page, index, 4 + codec::varint_len(static_cast<std::uint64_t>(key)));
  store_u32(cell, child);
  codec::put_varint(cell + 4, static_cast<std::uint64_t>(key));
}

void set_interior_child_in_place(Bytes& page, std::size_t index, std::uint32_t child) {
  std::uint8_t* p = page.data();
  const std::size_t n = load_u16(p + kCellCountOffset);
  // An index at or past the cell count names the rightmost child in the sibling slot; otherwise
  // the child is the first 4 bytes of that cell.
  const std::size_t at =
      index >= n ? kSiblingOffset : load_u16(p + kCellPointersOffset + 2 * index);
  store_u32(p + at, child);
}

// A linear scan over unchecked pointers; it returns n when child is the rightmost child and
// nullopt when the page does not list it.
std::optional<std::size_t> find_interior_child(PageView packed_interior, std::uint32_t child) {
  const std::uint8_t* p = packed_interior.data();
  const std::size_t n = load_u16(p + kCellCountOffset);
  for (std::size_t i = 0; i < n; ++i) {
    if (load_u32(p + load_u16(p + kCellPointersOffset + 2 * i)) == child) return i;
  }
  if (load_u32(p + kSiblingOffset) == child) return n;
  return std::nullopt;
}

bool cell_fits_packed(PageView packed, std::size_t cell_size) {
  const std::size_t n = load_u16(packed.data() + kCellCountOffset);
  const std::size_t top = load_u16(packed.data() + kContentStartOffset);
  // Counts the pointer slot the new cell would take, and n < 0xffff keeps the incremented count
  // within 16 bits.
  const std::size_t floor = kCellPointersOffset + 2 * (n + 1);
  return n < 0xffff && top >= floor && top - floor >= cell_size;
}

namespace {

Result<std::size_t> interior_cell_ptr(PageView page, std::size_t i) {
  const std::uint16_t ptr = ZV_TRY(read_u16(page, kCellPointersOffset + 2 * i));
  if (ptr < kPageHeaderSize || ptr >= kUsableEnd) {
    return err(StoreError::integrity(
        fmt::format("interior cell {} pointer {} outside usable area", i, ptr)));
  }
  return std::size_t{ptr};
}

}  // namespace

Result<InteriorNode> read_interior_node(PageView page) {
  const std::uint16_t count = ZV_TRY(read_u16(page, kCellCountOffset));
  const std::uint32_t rightmost = ZV_TRY(read_u32(page, kSiblingOffset));
  InteriorNode node;
  node.keys.reserve(count);
  node.children.reserve(std::size_t{count} + 1);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t ptr = ZV_TRY(interior_cell_ptr(page, i));
    node.children.push_back(ZV_TRY(read_u32(page, ptr)));
    const codec::Varint key = ZV_TRY(codec::decode_varint(page.data(), page.size(), ptr + 4));
    node.keys.push_back(static_cast<std::int64_t>(key.value));
  }
  // children ends with the rightmost child, so there is always one more child than key.
  node.children.push_back(rightmost);
  return node;
}

namespace {

// interior_child_for on a well-formed page; nullopt at the first anomaly, which the checked
// search then reports.
std::optional<ChildChoice> interior_child_for_fast(PageView page, std::int64_t key) {
  const long count = peek_count(page);
  if (count < 0) return std::nullopt;
  // The first separator > key, which is the lower bound of key + 1.
  std::size_t lo = 0, hi = static_cast<std::size_t>(count);
  // Keys are integers, so the first separator > key is the lower bound of key + 1; at INT64_MAX
  // that sum would overflow, and the bisection then covers the full range.
  if (key < INT64_MAX && !interpolate_lower_bound(page, hi, kInteriorKeyOffset, key + 1, lo, hi)) {
    return std::nullopt;
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::int64_t k = 0;
    if (!peek_cell_key(page, mid, kInteriorKeyOffset, k)) return std::nullopt;
    // A key equal to a separator goes to the child after it, so child i holds keys below keys[i]
    // and at or above keys[i - 1].
    if (k <= key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::size_t at = kSiblingOffset;
  // lo equal to count selects the rightmost child in the sibling slot.
  if (lo < static_cast<std::size_t>(count)) {
    at = peek_cell_ptr(page, lo);
    if (at == 0) return std::nullopt;
  }
  if (at + 4 > page.size()) return std::nullopt;
  return ChildChoice{lo, load_u32(page.data() + at)};
}

}  // namespace

Result<ChildChoice> interior_child_for(PageView page, std::int64_t key) {
  if (const auto fast = interior_child_for_fast(page, key)) return *fast;
  const std::uint16_t count = ZV_TRY(read_u16(page, kCellCountOffset));
  std::size_t lo = 0, hi = count;  // first separator > key
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::size_t ptr = ZV_TRY(interior_cell_ptr(page, mid));
    const codec::Varint k = ZV_TRY(codec::decode_varint(page.data(), page.size(), ptr + 4));
    if (static_cast<std::int64_t>(k.value) <= key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // interior_child_at reads the sibling slot when lo equals the count.
  return ChildChoice{lo, ZV_TRY(interior_child_at(page, lo))};
}

Result<std::uint32_t> interior_child_at(PageView page, std::size_t index) {
  const std::uint16_t count = ZV_TRY(read_u16(page, kCellCountOffset));
  if (index >= count) return read_u32(page, kSiblingOffset);
  const std::size_t ptr = ZV_TRY(interior_cell_ptr(page, index));
  return read_u32(page, ptr);
}

Result<Bytes> write_interior_node(std::span<const std::int64_t> keys,
                                  std::span<const std::uint32_t> children) {
  // Each key needs a child to its left plus one rightmost child, so the counts must differ by
  // exactly one.
  if (children.size() != keys.size() + 1) {
    return err(StoreError::integrity(
        fmt::format("interior node: {} children for {} keys", children.size(), keys.size())));
  }
  Bytes p(kPageSize, 0);
  std::uint8_t cell[4 + codec::kMaxVarintLen];
  const bool ok = pack_cells(
      p, keys.size(),
      [&](std::size_t i) {
        // The one cell buffer is reused for every index; this works because pack_cells copies each
        // slice before asking for the next.
        store_u32(cell, children[i]);
        const std::size_t n = codec::put_varint(cell + 4, static_cast<std::uint64_t>(keys[i]));
        return CellSlice{cell, 4 + n};
      },
      static_cast<std::uint8_t>(PageKind::Interior), children.back());
  if (!ok) return err(StoreError::integrity("interior page overflow while packing cells"));
  return p;
}

std::size_t interior_used_bytes(std::span<const std::int64_t> keys) {
  std::size_t used = kPageHeaderSize;
  // Each key costs its varint plus 4 bytes of child page and 2 bytes of pointer slot; 100 one-byte
  // keys need kPageHeaderSize + 700 bytes.
  for (const std::int64_t k : keys) used += codec::varint_len(static_cast<std::uint64_t>(k)) + 6;
  return used;
}

bool interior_fits(std::span<const std::int64_t> keys) {
  return interior_used_bytes(keys) <= kUsableEnd;
}

}  // namespace kelvobrain::btree::page
