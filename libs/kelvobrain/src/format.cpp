/*
 * Computes, stamps and checks the CRC-32 that ends each page, and builds the zero-filled page
 * images of a new store file. The checksum helpers read the first kChecksumOffset bytes without
 * bounds checks, so callers pass full 8192-byte images.
 */
#include "kelvobrain/format.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <cstring>

namespace kelvobrain::format {
StoreError out_of_bounds(std::size_t width, std::size_t offset) {
  return StoreError::integrity(
      fmt::format("page read of {} bytes at {} is out of bounds", width, offset));
}

// ---- Checksums ----

std::uint32_t compute_checksum(PageView page) {
  // Seed 0 starts a fresh CRC. The four checksum bytes are left out, so stamping a page never
  // changes the value it stamps.
  return static_cast<std::uint32_t>(libdeflate_crc32(0, page.data(), kChecksumOffset));
}

std::uint32_t stored_checksum(PageView page) { return load_u32(page.data() + kChecksumOffset); }

void stamp_checksum(std::span<std::uint8_t> page) {
  store_u32(page.data() + kChecksumOffset, compute_checksum(page));
}

Result<void> verify_checksum(PageView page, std::uint32_t page_no) {
  // The size is checked first because both checksum helpers read up to byte 8192 without bounds
  // checks.
  if (page.size() < kPageSize) {
    return err(StoreError::integrity(
        fmt::format("page {} image has {} bytes, expected {}", page_no, page.size(), kPageSize)));
  }
  const std::uint32_t expected = stored_checksum(page);
  const std::uint32_t actual = compute_checksum(page);
  if (expected != actual) return err(StoreError::crc_mismatch(page_no, expected, actual));
  return {};
}

// ---- Header page and fresh file ----

Bytes fresh_header_page() {
  // Zero fill leaves the reserved bytes, freelist_head and freelist_count at 0, which is an empty
  // freelist.
  Bytes p(kPageSize, 0);
  std::memcpy(p.data() + kMagicOffset, kMagic, sizeof kMagic);
  store_u16(p.data() + kPageSizeOffset, static_cast<std::uint16_t>(kPageSize));
  p[kWriteModeOffset] = kModeJournal;
  p[kReadModeOffset] = kModeJournal;
  store_u32(p.data() + kDbSizeOffset, kFreshDbSize);
  return p;
}

Bytes zero_page() { return Bytes(kPageSize, 0); }

}  // namespace kelvobrain::format
