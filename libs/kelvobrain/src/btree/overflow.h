#pragma once
// Overflow chains: values longer than the inline limit live in a chain of overflow pages
// (layout in page.h), 8184 payload bytes per page, the last page holding the remainder.

#include <cstdint>
#include <span>

#include "kelvobrain/codec.h"
#include "kelvobrain/error.h"
#include "kelvobrain/pager.h"

namespace kelvobrain::btree::overflow {

// Writes payload (non-empty) to newly allocated pages; returns the first page.
Result<std::uint32_t> write_overflow_chain(pager::Pager& pager,
                                           std::span<const std::uint8_t> payload);
Result<codec::Bytes> read_overflow_chain(pager::Pager& pager, std::uint32_t first_page,
                                         std::uint64_t declared_length);
// Returns every page of the chain to the freelist.
Result<void> free_overflow_chain(pager::Pager& pager, std::uint32_t first_page);

}  // namespace kelvobrain::btree::overflow
