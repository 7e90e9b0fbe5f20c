/*
 * Keeps free pages in a chain of trunk pages whose head and total count live in the header page,
 * reading and rewriting them through the pager. alloc_page and free_page touch only the head
 * trunk. Freeing appends to it until it holds 2045 entries, then makes the freed page a new empty
 * head. Allocating pops its last entry, or hands out the trunk page itself once it is empty.
 * freelist_count includes trunks, so each page moved on or off the chain changes it by one, and
 * freelist_pages walks the whole chain.
 */
#include "kelvobrain/freelist.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace kelvobrain::freelist {

Result<TrunkPage> TrunkPage::decode(format::PageView image) {
  TrunkPage t;
  t.next = ZV_TRY(format::read_u32(image, format::kTrunkNextOffset));
  const std::uint32_t count = ZV_TRY(format::read_u32(image, format::kTrunkCountOffset));
  // Capacity is checked before size so a damaged count never drives the loop. A full trunk of 2045
  // entries ends at byte 8 + 8180 = 8188, just before the checksum.
  if (count > format::kTrunkCapacity) {
    return err(StoreError::freelist_corruption(
        fmt::format("trunk leaf_count {} exceeds capacity {}", count, format::kTrunkCapacity)));
  }
  if (format::kTrunkEntriesOffset + 4 * std::size_t{count} > image.size()) {
    return err(StoreError::freelist_corruption(
        fmt::format("trunk leaf_count {} exceeds the page image", count)));
  }
  t.leaves.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    t.leaves.push_back(format::load_u32(image.data() + format::kTrunkEntriesOffset + 4 * i));
  }
  return t;
}

// The image is zero-filled and unstamped. Callers keep leaves at or below kTrunkCapacity, and
// free_page only appends while below it.
codec::Bytes TrunkPage::encode(std::size_t page_size) const {
  codec::Bytes out(page_size, 0);
  format::store_u32(out.data() + format::kTrunkNextOffset, next);
  format::store_u32(out.data() + format::kTrunkCountOffset,
                    static_cast<std::uint32_t>(leaves.size()));
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    format::store_u32(out.data() + format::kTrunkEntriesOffset + 4 * i, leaves[i]);
  }
  return out;
}

namespace {

Result<void> adjust_count(pager::Pager& pager, int delta) {
  const std::uint32_t count = ZV_TRY(pager.read_header_u32(format::kFreelistCountOffset));
  // Only the sign of delta matters: a negative delta lowers the count by one but stops at 0, and
  // any other delta raises it by one. For example, 0 with delta -1 stays 0.
  const std::uint32_t updated = delta < 0 ? (count == 0 ? 0 : count - 1) : count + 1;
  return pager.update_header_u32(format::kFreelistCountOffset, updated);
}

// Page 1 is the header; a free page past db_size would be written past the store's end.
// Both come only from damaged links, so they are refused before anything is written.
Result<void> check_free_page_no(pager::Pager& pager, std::uint32_t page_no, const char* role) {
  const std::uint32_t db_size = ZV_TRY(pager.read_header_u32(format::kDbSizeOffset));
  // With db_size 3, only pages 2 and 3 pass.
  if (page_no < 2 || page_no > db_size) {
    return err(StoreError::freelist_corruption(
        fmt::format("{} page {} is outside pages 2..{}", role, page_no, db_size)));
  }
  return {};
}

}  // namespace

Result<std::uint32_t> alloc_page(pager::Pager& pager) {
  const std::uint32_t head = ZV_TRY(pager.read_header_u32(format::kFreelistHeadOffset));
  // When the freelist is empty, the pager's extend_file supplies the page instead.
  if (head == 0) return pager.extend_file();
  ZV_TRY(check_free_page_no(pager, head, "trunk"));
  const pager::PageRef image = ZV_TRY(pager.read_page(head));
  TrunkPage trunk = ZV_TRY(TrunkPage::decode(*image));
  if (!trunk.leaves.empty()) {
    const std::uint32_t taken = trunk.leaves.back();
    ZV_TRY(check_free_page_no(pager, taken, "free leaf"));
    trunk.leaves.pop_back();
    ZV_TRY(pager.write_page(head, trunk.encode(format::kPageSize)));
    ZV_TRY(adjust_count(pager, -1));
    return taken;
  }
  // The head trunk has no entries left, so the trunk page itself is handed out and its successor
  // becomes the head. The count still drops by one because trunks are counted.
  ZV_TRY(pager.update_header_u32(format::kFreelistHeadOffset, trunk.next));
  ZV_TRY(adjust_count(pager, -1));
  return head;
}

Result<void> free_page(pager::Pager& pager, std::uint32_t page_no) {
  ZV_TRY(check_free_page_no(pager, page_no, "freed"));
  const std::uint32_t head = ZV_TRY(pager.read_header_u32(format::kFreelistHeadOffset));
  if (head != 0) {
    ZV_TRY(check_free_page_no(pager, head, "trunk"));
    const pager::PageRef image = ZV_TRY(pager.read_page(head));
    TrunkPage trunk = ZV_TRY(TrunkPage::decode(*image));
    // Only the head trunk page and its own entries are searched for a repeat.
    if (page_no == head ||
        std::find(trunk.leaves.begin(), trunk.leaves.end(), page_no) != trunk.leaves.end()) {
      return err(StoreError::freelist_corruption(
          fmt::format("double free: page {} is already on the head trunk", page_no)));
    }
    if (trunk.leaves.size() < format::kTrunkCapacity) {
      trunk.leaves.push_back(page_no);
      ZV_TRY(pager.write_page(head, trunk.encode(format::kPageSize)));
      return adjust_count(pager, +1);
    }
  }
  // The page becomes the new head trunk.
  TrunkPage fresh;
  // Reached when the freelist is empty or the head trunk already holds 2045 entries. The new trunk
  // starts with no entries and links to the old head, which is 0 when the freelist was empty.
  fresh.next = head;
  ZV_TRY(pager.write_page(page_no, fresh.encode(format::kPageSize)));
  ZV_TRY(pager.update_header_u32(format::kFreelistHeadOffset, page_no));
  return adjust_count(pager, +1);
}

Result<std::vector<std::uint32_t>> freelist_pages(pager::Pager& pager) {
  const std::uint32_t db_size = ZV_TRY(pager.read_header_u32(format::kDbSizeOffset));
  std::uint32_t trunk_no = ZV_TRY(pager.read_header_u32(format::kFreelistHeadOffset));
  std::vector<std::uint32_t> pages;
  std::unordered_set<std::uint32_t> trunks, leaves;
  while (trunk_no != 0) {
    // A trunk number seen before would loop forever, so it is reported instead of followed.
    if (!trunks.insert(trunk_no).second) {
      return err(
          StoreError::freelist_corruption(fmt::format("chain cycle: page {} repeated", trunk_no)));
    }
    if (trunk_no > db_size) {
      return err(StoreError::freelist_corruption(
          fmt::format("trunk page {} exceeds db_size={}", trunk_no, db_size)));
    }
    const pager::PageRef image = ZV_TRY(pager.read_page(trunk_no));
    const TrunkPage trunk = ZV_TRY(TrunkPage::decode(*image));
    // Pages come out in chain order: each trunk, then its entries in stored order.
    pages.push_back(trunk_no);
    for (const std::uint32_t leaf : trunk.leaves) {
      if (!leaves.insert(leaf).second) {
        return err(StoreError::freelist_corruption(
            fmt::format("chain cycle: leaf page {} repeated", leaf)));
      }
      pages.push_back(leaf);
    }
    trunk_no = trunk.next;
  }
  return pages;
}

}  // namespace kelvobrain::freelist
