#pragma once
// Byte layout of the store file and the page-level encoders and decoders.
// All integers are big-endian; pages are numbered from 1 (0 = "none"); page n lives at
// file offset (n - 1) * 8192. Every page ends with the CRC-32 of its bytes 0..8188.
//
// Header page (page 1)
//   offset  size  field
//   0       16    magic "KELVO storage 1\0"
//   16      2     page_size (8192; written, never read back)
//   18      1     write_mode (1 = rollback journal, 2 = write-ahead log)
//   19      1     read_mode (= write_mode)
//   20      8     reserved, zero
//   28      4     db_size: pages in use
//   32      4     freelist_head: first trunk page, 0 = empty
//   36      4     freelist_count: pages on the freelist, trunks included
//   40      8148  zero
//   8188    4     checksum
//
// B-tree page (leaf 13, interior 5)
//   0       1     page kind
//   1       2     zero
//   3       2     cell_count
//   5       2     content_start: start of the lowest cell, 8188 when there are none
//   7       1     zero
//   8       4     right_sibling (leaf) / rightmost_child (interior)
//   12      2*n   cell pointers, ascending key order; cells packed downward from 8188
//   Leaf cell:     varint(key) | varint(payload length) | payload, or a u32 first overflow
//                  page when the length exceeds 8157 (the full length stays in the varint)
//   Interior cell: u32 child | varint(separator key); child i holds keys in
//                  [key(i-1), key(i)), rightmost_child the keys >= the last separator
//
// Overflow page: 0 u32 next page (0 = last) | 4 up to 8184 payload bytes | zero | checksum
// Freelist trunk: 0 u32 next trunk | 4 u32 entry count n <= 2045 | 8 n x u32 free pages |
//                 zero | checksum

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvobrain/codec.h"
#include "kelvobrain/error.h"

namespace kelvobrain::btree::page {

using codec::Bytes;
using PageView = std::span<const std::uint8_t>;
using CellRef = std::span<const std::uint8_t>;

inline constexpr std::size_t kPageSize = 8192;
inline constexpr std::size_t kChecksumOffset = 8188;
inline constexpr std::size_t kUsableEnd = 8188;
inline constexpr std::size_t kPageHeaderSize = 12;
inline constexpr std::size_t kInlineLimit = 8157;

// Header page fields.
inline constexpr char kMagic[16] = "KELVO storage 1";  // 15 characters + one zero byte
inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kPageSizeOffset = 16;
inline constexpr std::size_t kWriteModeOffset = 18;
inline constexpr std::size_t kReadModeOffset = 19;
inline constexpr std::size_t kDbSizeOffset = 28;
inline constexpr std::size_t kFreelistHeadOffset = 32;
inline constexpr std::size_t kFreelistCountOffset = 36;
inline constexpr std::uint8_t kModeJournal = 1;
inline constexpr std::uint8_t kModeWal = 2;
inline constexpr std::uint32_t kFreshDbSize = 3;

// B-tree page header fields.
inline constexpr std::size_t kKindOffset = 0;
inline constexpr std::size_t kCellCountOffset = 3;
inline constexpr std::size_t kContentStartOffset = 5;
inline constexpr std::size_t kSiblingOffset = 8;
inline constexpr std::size_t kCellPointersOffset = 12;

// Overflow page fields.
inline constexpr std::size_t kOverflowNextOffset = 0;
inline constexpr std::size_t kOverflowDataOffset = 4;
inline constexpr std::size_t kOverflowChunk = 8184;

// Freelist trunk fields.
inline constexpr std::size_t kTrunkNextOffset = 0;
inline constexpr std::size_t kTrunkCountOffset = 4;
inline constexpr std::size_t kTrunkEntriesOffset = 8;
inline constexpr std::size_t kTrunkCapacity = (kUsableEnd - kTrunkEntriesOffset) / 4;  // 2045

enum class PageKind : std::uint8_t { Interior = 5, Leaf = 13 };

// ---- Big-endian access on images of known size (the caller has checked the bounds) ----
inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Bounds-checked reads: "page read of N bytes at {offset} is out of bounds".
Result<std::uint16_t> read_u16(PageView page, std::size_t offset);
Result<std::uint32_t> read_u32(PageView page, std::size_t offset);

// ---- Checksums ----
// CRC-32 (IEEE) of bytes 0..8188.
std::uint32_t compute_checksum(PageView page);
std::uint32_t stored_checksum(PageView page);
// Writes the checksum of bytes 0..8188 at 8188; page must be 8192 bytes.
void stamp_checksum(std::span<std::uint8_t> page);
// CrcMismatch (page_no, stored, computed) when the page's checksum is wrong.
Result<void> verify_checksum(PageView page, std::uint32_t page_no);

// ---- Header page and fresh file ----
// Page 1 of a new file (db_size 3, journal mode, empty freelist); checksum not stamped.
Bytes fresh_header_page();
// A zero page (pages 2 and 3 of a new file); checksum not stamped.
Bytes zero_page();

// ---- B-tree pages ----
Result<PageKind> page_kind(PageView page);

struct LeafHeader {
  std::uint16_t cell_count;
  std::uint16_t content_start;
};
Result<LeafHeader> read_leaf_header(PageView page);
Result<std::uint32_t> get_sibling(PageView page);

Result<std::size_t> leaf_cell_ptr(PageView page, std::size_t index);

struct LeafCellRaw {
  std::int64_t key;
  std::uint64_t payload_len;
  std::size_t body_offset;
  bool spilled;  // payload_len > inline limit: the body is a u32 first overflow page
};
Result<LeafCellRaw> read_leaf_cell_raw(PageView page, std::size_t index,
                                       std::size_t inline_limit);
Result<std::uint32_t> read_spilled_pointer(PageView page, std::size_t offset);
// The exact bytes of cell i (header varints and body).
Result<CellRef> raw_leaf_cell_bytes(PageView page, std::size_t index, std::size_t inline_limit);
// The raw bytes of every cell, in order (one pass; the checks of raw_leaf_cell_bytes).
Result<std::vector<CellRef>> raw_leaf_cells(PageView page, std::size_t inline_limit);
// The inline payload of a non-spilled cell, checked to lie inside the page.
Result<CellRef> inline_payload(PageView page, std::size_t index, const LeafCellRaw& cell);
Result<std::vector<std::int64_t>> read_leaf_keys(PageView page, std::size_t inline_limit);
// The key of leaf cell i.
Result<std::int64_t> leaf_key_at(PageView page, std::size_t index);
// Index of the first leaf cell whose key >= key (cell_count when none); binary search that
// decodes only the probed cells.
Result<std::size_t> leaf_lower_bound(PageView page, std::int64_t key);

Bytes encode_inline_cell(std::int64_t key, std::span<const std::uint8_t> payload);
Bytes encode_spilled_cell(std::int64_t key, std::uint64_t total_len,
                          std::uint32_t first_overflow_page);
std::size_t on_page_cell_size(std::int64_t key, std::uint64_t len, std::size_t inline_limit);

// A fresh leaf image holding the cells in order; checksum bytes left zero.
Result<Bytes> write_leaf_from_raw(std::span<const CellRef> cells, std::uint32_t right_sibling);

struct InteriorNode {
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> children;  // keys.size() + 1
};
Result<InteriorNode> read_interior_node(PageView page);
Result<Bytes> write_interior_node(std::span<const std::int64_t> keys,
                                  std::span<const std::uint32_t> children);
// The child to descend into for key (the number of separators <= key) and its index;
// binary search that decodes only the probed cells.
struct ChildChoice {
  std::size_t index;
  std::uint32_t page;
};
Result<ChildChoice> interior_child_for(PageView page, std::int64_t key);
// Child i of an interior page (i == cell count gives rightmost_child).
Result<std::uint32_t> interior_child_at(PageView page, std::size_t index);
std::size_t interior_used_bytes(std::span<const std::int64_t> keys);
bool interior_fits(std::span<const std::int64_t> keys);

}  // namespace kelvobrain::btree::page
