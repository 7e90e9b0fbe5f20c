#pragma once
// Delete and rebalance. A page left below half a page (or below half the cell cap when one
// is set) borrows one entry from a sibling under the same parent, else merges with it; a
// merge that does not fit one page redistributes the two at the best byte split. Emptied
// pages go to the freelist. Cells move between pages as they lie on the page (a spilled
// cell with its overflow pointer), so a rebalance rewrites only the pages involved and
// never an overflow chain. A root left with one child takes over that child's content,
// so the root page number never changes.
// (`delete` is a C++ keyword, hence the namespace name.)

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kelvobrain/btree/cursor.h"

namespace kelvobrain::btree::deletion {

using cursor::Path;

inline constexpr std::size_t kHalfPage = 4094;

Result<bool> remove_cell_from_leaf(pager::Pager& pager, std::uint32_t leaf, std::int64_t key);
// False when the leaf was rebalanced; true when its parent had no keys (no sibling to work
// with), in which case the parent's level was rebalanced instead.
Result<bool> rebalance_leaf(pager::Pager& pager, Path& path, std::uint32_t leaf);
// Index k (1..n-1) splitting the raw cells into [0, k) and [k, n) with the smallest larger
// half.
Result<std::size_t> byte_midpoint_split(std::span<const page::CellRef> cells);
Result<void> update_parent_separator(pager::Pager& pager, Path& path, std::uint32_t parent,
                                     std::size_t index, std::int64_t key);
Result<void> remove_from_parent(pager::Pager& pager, Path& path, std::uint32_t parent,
                                std::size_t separator, std::size_t child);
Result<void> check_interior_underflow(pager::Pager& pager, Path& path, std::uint32_t node);
// Index k of the combined keys that moves up, leaving keys [0, k) and (k, n) in the halves.
Result<std::size_t> interior_byte_midpoint(std::span<const std::int64_t> keys);
Result<void> write_interior_or_split(pager::Pager& pager, Path& path, std::uint32_t page_no,
                                     const std::vector<std::int64_t>& keys,
                                     const std::vector<std::uint32_t>& children);
Result<void> shrink_root_if_needed(pager::Pager& pager, std::uint32_t root);

}  // namespace kelvobrain::btree::deletion
