/*
 * Stores values too long to keep on a leaf page in linked chains of overflow pages, reads them
 * back, and returns them to the freelist. Each chain page holds the next page number at
 * kOverflowNextOffset (0 ends the chain) and up to kOverflowChunk payload bytes at
 * kOverflowDataOffset. Writing allocates every page first, so each image can name its successor
 * when written. Reading and freeing both follow the next pointers from the first page and keep a
 * set of visited pages, so a chain that loops back on itself ends with an integrity error instead
 * of running forever.
 */
#include "kelvobrain/btree/overflow.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "kelvobrain/btree/page.h"
#include "kelvobrain/freelist.h"

namespace kelvobrain::btree::overflow {

Result<std::uint32_t> write_overflow_chain(pager::Pager& pager,
                                           std::span<const std::uint8_t> payload) {
  if (payload.empty()) return err(StoreError::integrity("overflow: payload must be non-empty"));
  // Ceiling division: a payload one byte longer than kOverflowChunk needs 2 pages, and one exactly
  // kOverflowChunk long needs 1.
  const std::size_t count = (payload.size() + page::kOverflowChunk - 1) / page::kOverflowChunk;
  std::vector<std::uint32_t> pages;
  pages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) pages.push_back(ZV_TRY(freelist::alloc_page(pager)));
  for (std::size_t i = 0; i < count; ++i) {
    codec::Bytes image(page::kPageSize, 0);
    // The last page stores 0 as its next pointer, which is what stops the readers' loops.
    page::store_u32(image.data() + page::kOverflowNextOffset, i + 1 < count ? pages[i + 1] : 0);
    const std::size_t from = page::kOverflowChunk * i;
    // Only the last page can take fewer than kOverflowChunk bytes; the rest of its image stays
    // zero.
    const std::size_t n = std::min(page::kOverflowChunk, payload.size() - from);
    std::memcpy(image.data() + page::kOverflowDataOffset, payload.data() + from, n);
    ZV_TRY(pager.write_page(pages[i], std::move(image)));
  }
  return pages.front();
}

Result<codec::Bytes> read_overflow_chain(pager::Pager& pager, std::uint32_t first_page,
                                         std::uint64_t declared) {
  const std::uint32_t db_size = ZV_TRY(pager.read_header_u32(page::kDbSizeOffset));
  codec::Bytes out;
  // A chain can never be longer than the store; do not trust the declared length blindly.
  // The header's db_size is no better (a damaged one may name 2^32 pages), so at most 64 MiB
  // is reserved up front and a longer chain grows as its pages are actually read.
  constexpr std::uint64_t kMaxReserve = std::uint64_t{64} << 20;
  // Reserves the smallest of the declared length, what db_size pages could hold, and the 64 MiB
  // cap.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
      {declared, std::uint64_t{db_size} * page::kOverflowChunk, kMaxReserve})));
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t page_no = first_page;
  while (page_no != 0) {
    if (!seen.insert(page_no).second) {
      return err(StoreError::integrity(fmt::format("overflow chain cycle at page {}", page_no)));
    }
    // Page numbers up to db_size itself are accepted; only larger ones are out of bounds.
    if (page_no > db_size) return err(StoreError::page_out_of_bounds(page_no, db_size));
    const pager::PageRef image = ZV_TRY(pager.read_page(page_no));
    const std::uint32_t next = page::load_u32(image->data() + page::kOverflowNextOffset);
    // Takes no more than the bytes still owed, so out.size() never exceeds declared and the
    // subtraction cannot wrap.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(page::kOverflowChunk, declared - out.size()));
    const std::uint8_t* data = image->data() + page::kOverflowDataOffset;
    out.insert(out.end(), data, data + n);
    // A chain that still continues once the declared length is complete has surplus pages, which
    // is treated as damage.
    if (out.size() == declared && next != 0) {
      return err(StoreError::integrity(fmt::format(
          "overflow chain from page {}: exceeds declared {} bytes", first_page, declared)));
    }
    page_no = next;
  }
  // Reaching the 0 terminator before the declared length is complete is the other kind of damage.
  if (out.size() < declared) {
    return err(
        StoreError::integrity(fmt::format("overflow chain from page {}: collected {} of {} bytes",
                                          first_page, out.size(), declared)));
  }
  return out;
}

Result<void> free_overflow_chain(pager::Pager& pager, std::uint32_t first_page) {
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t page_no = first_page;
  while (page_no != 0) {
    if (!seen.insert(page_no).second) {
      return err(StoreError::integrity(
          fmt::format("overflow chain cycle during free at page {}", page_no)));
    }
    // The next pointer is read before the page goes back to the freelist, because the chain link
    // is not needed from the freed page afterwards.
    const pager::PageRef image = ZV_TRY(pager.read_page(page_no));
    const std::uint32_t next = page::load_u32(image->data() + page::kOverflowNextOffset);
    ZV_TRY(freelist::free_page(pager, page_no));
    page_no = next;
  }
  return {};
}

}  // namespace kelvobrain::btree::overflow
