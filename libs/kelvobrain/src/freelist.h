#pragma once
// Freelist: free pages in a chain of trunk pages rooted at header field freelist_head.
// Each trunk lists up to 2045 free leaf pages (layout in format.h). Allocation takes
// the last entry of the head trunk (LIFO), then the head trunk itself, and grows the file
// only when the freelist is empty.

#include <cstdint>
#include <vector>

#include "kelvobrain/error.h"
#include "kelvobrain/format.h"
#include "kelvobrain/pager.h"

namespace kelvobrain::freelist {

struct TrunkPage {
  std::uint32_t next = 0;
  std::vector<std::uint32_t> leaves;

  static Result<TrunkPage> decode(format::PageView page);
  codec::Bytes encode(std::size_t page_size) const;
};

// A page the caller will overwrite completely.
Result<std::uint32_t> alloc_page(pager::Pager& pager);
Result<void> free_page(pager::Pager& pager, std::uint32_t page_no);
// Every page on the freelist, trunks and leaves.
Result<std::vector<std::uint32_t>> freelist_pages(pager::Pager& pager);

}  // namespace kelvobrain::freelist
