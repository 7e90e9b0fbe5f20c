#pragma once
// Split: an insertion that does not fit its leaf re-packs the leaf's cells greedily, left
// to right, into as few pages as the byte limit and the cell cap allow, then adds the new
// separators to the parent, splitting interior pages the same way up to the root. A root
// that splits moves its content to a fresh page and becomes an interior page one level up.
// Cells move as they lie on the page: a spilled cell keeps its overflow chain.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvobrain/btree/cursor.h"

namespace kelvobrain::btree::split {

using cursor::Path;

Result<void> leaf_split_and_insert(pager::Pager& pager, Path path, std::uint32_t leaf,
                                   std::int64_t key, std::span<const std::uint8_t> value);
// Writes a leaf holding the raw cells (as they lie on a page) to page_no.
Result<void> write_leaf_group(pager::Pager& pager, std::uint32_t page_no,
                              std::span<const page::CellRef> cells, std::uint32_t right_sibling);
// child_index: where the descent found old_child in parent, when known (checked before use).
Result<void> insert_run_into_interior(pager::Pager& pager, Path& path, std::uint32_t parent,
                                      std::uint32_t old_child,
                                      std::span<const std::uint32_t> new_children,
                                      std::span<const std::int64_t> separators,
                                      std::optional<std::size_t> child_index = std::nullopt);
// With `balance` (children gained inside the key range rather than at its right end), a
// split into two pages moves the boundary left until both hold about the same bytes, so
// that later inserts into the left half do not split a full page again and again.
Result<void> interior_split_and_insert(pager::Pager& pager, Path& path, std::uint32_t page_no,
                                       const std::vector<std::int64_t>& keys,
                                       const std::vector<std::uint32_t>& children,
                                       bool balance = false);
Result<void> root_from_children(pager::Pager& pager, std::uint32_t root,
                                std::span<const std::uint32_t> children,
                                std::span<const std::int64_t> separators);

// Whether an interior page with these keys fits by bytes and by the cell cap.
bool interior_fits_with_cap(std::span<const std::int64_t> keys, std::size_t cap);

}  // namespace kelvobrain::btree::split
