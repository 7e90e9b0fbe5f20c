#pragma once
// The store's file format: one file of fixed-size pages, laid out here once. Every other
// file of the store refers to these constants; the B-tree page codec (btree/page.h), the
// pager, the journal, the log and the freelist all build on this header.
//
// All integers are big-endian; pages are numbered from 1 (0 = "none"); page n lives at
// file offset (n - 1) * kPageSize. Every page ends with the CRC-32 (IEEE) of its bytes
// 0..kChecksumOffset, stamped when the page leaves the cache and verified when it is loaded.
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
// Overflow page
//   0       4     next overflow page (0 = last)
//   4       8184  payload chunk (the last page of a chain: the remainder, then zero)
//   8188    4     checksum
//
// Freelist trunk page
//   0       4     next trunk page (0 = last)
//   4       4     entry count n <= 2045
//   8       4*n   free leaf page numbers
//   ...           zero
//   8188    4     checksum

#include <cstddef>
#include <cstdint>
#include <span>

#include "kelvobrain/codec.h"
#include "kelvobrain/error.h"

namespace kelvobrain::format {

using codec::Bytes;
using PageView = std::span<const std::uint8_t>;

// Pages.
inline constexpr std::size_t kPageSize = 8192;
inline constexpr std::size_t kChecksumOffset = 8188;
inline constexpr std::size_t kChecksumSize = 4;
inline constexpr std::size_t kUsableEnd = kChecksumOffset;  // end of the usable area
static_assert(kChecksumOffset + kChecksumSize == kPageSize);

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
static_assert(kMagicOffset + sizeof kMagic == kPageSizeOffset);
static_assert(kFreelistCountOffset + 4 <= kChecksumOffset);

// B-tree page header fields.
inline constexpr std::size_t kKindOffset = 0;
inline constexpr std::size_t kCellCountOffset = 3;
inline constexpr std::size_t kContentStartOffset = 5;
inline constexpr std::size_t kSiblingOffset = 8;
inline constexpr std::size_t kCellPointersOffset = 12;
inline constexpr std::size_t kPageHeaderSize = 12;
static_assert(kSiblingOffset + 4 == kPageHeaderSize && kCellPointersOffset == kPageHeaderSize);
// Leaf payloads longer than this spill into an overflow chain.
inline constexpr std::size_t kInlineLimit = 8157;
// The largest inline cell (9-byte key varint, 2-byte length varint) fits an empty leaf.
static_assert(kPageHeaderSize + 2 + 9 + 2 + kInlineLimit <= kUsableEnd);

// Overflow page fields.
inline constexpr std::size_t kOverflowNextOffset = 0;
inline constexpr std::size_t kOverflowDataOffset = 4;
inline constexpr std::size_t kOverflowChunk = kUsableEnd - kOverflowDataOffset;  // 8184
static_assert(kOverflowChunk == 8184);

// Freelist trunk fields.
inline constexpr std::size_t kTrunkNextOffset = 0;
inline constexpr std::size_t kTrunkCountOffset = 4;
inline constexpr std::size_t kTrunkEntriesOffset = 8;
inline constexpr std::size_t kTrunkCapacity = (kUsableEnd - kTrunkEntriesOffset) / 4;
static_assert(kTrunkCapacity == 2045);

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
StoreError out_of_bounds(std::size_t width, std::size_t offset);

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

}  // namespace kelvobrain::format
