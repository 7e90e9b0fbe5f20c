#include "kelvobrain/btree/split.h"

#include <algorithm>

#include "kelvobrain/btree/overflow.h"
#include "kelvobrain/freelist.h"

namespace kelvobrain::btree::split {

using cursor::cell_size;
using cursor::leaf_max_cells;
using page::kInlineLimit;
using page::kUsableEnd;

bool interior_fits_with_cap(std::span<const std::int64_t> keys, std::size_t cap) {
  return keys.size() <= cap && page::interior_fits(keys);
}

Result<void> write_leaf_group(pager::Pager& pager, std::uint32_t page_no,
                              std::span<const FullCell> cells, std::uint32_t right_sibling) {
  std::vector<codec::Bytes> encoded;
  encoded.reserve(cells.size());
  for (const FullCell& c : cells) encoded.push_back(ZV_TRY(cursor::encode_cell(pager, c.key, c.value)));
  const std::vector<page::CellRef> refs(encoded.begin(), encoded.end());
  codec::Bytes image = ZV_TRY(page::write_leaf_from_raw(refs, right_sibling));
  return pager.write_page(page_no, std::move(image));
}

namespace {

// A cell taking part in a leaf split: inline cells keep their raw bytes; spilled cells and
// the new cell carry their full value and are encoded (and spilled anew) when written.
struct SplitCell {
  std::int64_t key;
  page::CellRef raw;                    // inline cells
  std::span<const std::uint8_t> value;  // cells to encode
  codec::Bytes owned;                   // storage of a spilled cell's value
  bool encode;
  std::size_t size;
};

Result<void> write_split_group(pager::Pager& pager, std::uint32_t page_no,
                               std::span<const SplitCell> cells, std::uint32_t right_sibling) {
  std::vector<codec::Bytes> encoded;
  std::vector<page::CellRef> refs;
  refs.reserve(cells.size());
  for (const SplitCell& c : cells) {
    if (!c.encode) {
      refs.push_back(c.raw);
      continue;
    }
    encoded.push_back(ZV_TRY(cursor::encode_cell(pager, c.key, c.value)));
    refs.emplace_back();  // filled below: `encoded` may still reallocate
  }
  for (std::size_t i = 0, e = 0; i < cells.size(); ++i) {
    if (cells[i].encode) refs[i] = encoded[e++];
  }
  codec::Bytes image = ZV_TRY(page::write_leaf_from_raw(refs, right_sibling));
  return pager.write_page(page_no, std::move(image));
}

// Greedy packing leaves the left page full, which is ideal for appends but degenerates for
// inserts inside the key range: every later insert into the full left page splits it again
// into a full page and a page of one or two cells. For such inserts the boundary between
// two groups moves left until both halves hold about the same bytes (still two pages,
// both fitting by bytes and by the cell cap).
void balance_two_groups(std::span<const SplitCell> cells, std::size_t& boundary, std::size_t cap) {
  std::size_t left = 0, right = 0;
  for (std::size_t i = 0; i < boundary; ++i) left += cells[i].size;
  for (std::size_t i = boundary; i < cells.size(); ++i) right += cells[i].size;
  while (boundary > 1) {
    const std::size_t moved = cells[boundary - 1].size;
    const std::size_t right_count = cells.size() - boundary + 1;
    if (left <= right + moved) break;  // moving one more cell would not even things out
    if (right_count > cap || cursor::leaf_used_bytes(right_count, right + moved) > kUsableEnd) break;
    left -= moved;
    right += moved;
    --boundary;
  }
}

}  // namespace

Result<void> leaf_split_and_insert(pager::Pager& pager, Path path, std::uint32_t leaf,
                                   std::int64_t key, std::span<const std::uint8_t> value) {
  // 1-2. Every cell with its full value; the old chains are freed (values are re-written).
  const pager::PageRef image = ZV_TRY(pager.read_page(leaf));
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*image));
  std::vector<SplitCell> cells;
  cells.reserve(h.cell_count + 1u);
  std::vector<std::uint32_t> chains;
  for (std::size_t i = 0; i < h.cell_count; ++i) {
    const page::LeafCellRaw c = ZV_TRY(page::read_leaf_cell_raw(*image, i, kInlineLimit));
    SplitCell sc{c.key, {}, {}, {}, c.spilled, cell_size(c.key, c.payload_len)};
    if (c.spilled) {
      const std::uint32_t chain = ZV_TRY(page::read_spilled_pointer(*image, c.body_offset));
      sc.owned = ZV_TRY(overflow::read_overflow_chain(pager, chain, c.payload_len));
      chains.push_back(chain);
    } else {
      sc.raw = ZV_TRY(page::raw_leaf_cell_bytes(*image, i, kInlineLimit));
    }
    cells.push_back(std::move(sc));
  }
  for (SplitCell& c : cells) {
    if (c.encode) c.value = c.owned;
  }
  for (const std::uint32_t chain : chains) ZV_TRY(overflow::free_overflow_chain(pager, chain));
  const auto at = std::lower_bound(cells.begin(), cells.end(), key,
                                   [](const SplitCell& c, std::int64_t k) { return c.key < k; });
  const bool appends = at == cells.end();
  cells.insert(at, SplitCell{key, {}, value, {}, true, cell_size(key, value.size())});

  // 3. A cell that cannot fit even an empty leaf.
  for (const SplitCell& c : cells) {
    if (page::kPageHeaderSize + 2 + c.size > kUsableEnd) {
      return err(StoreError::integrity("leaf split: a single cell exceeds one page"));
    }
  }

  // 4. Greedy grouping: [begin, end) ranges of cells.
  const std::size_t cap = leaf_max_cells();
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t start = 0, bytes = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t count = i - start;
    const bool joins =
        count == 0 ||
        (cursor::leaf_used_bytes(count + 1, bytes + cells[i].size) <= kUsableEnd && count < cap);
    if (!joins) {
      groups.emplace_back(start, i);
      start = i;
      bytes = 0;
    }
    bytes += cells[i].size;
  }
  groups.emplace_back(start, cells.size());
  if (!appends && groups.size() == 2) {
    balance_two_groups(cells, groups[0].second, cap);
    groups[1].first = groups[0].second;
  }

  // 5. The sibling as the leaf holds it now.
  const std::uint32_t sibling = ZV_TRY(page::get_sibling(*ZV_TRY(pager.read_page(leaf))));
  auto group_cells = [&](std::size_t g) {
    return std::span<const SplitCell>(cells).subspan(groups[g].first,
                                                     groups[g].second - groups[g].first);
  };
  if (groups.size() == 1) return write_split_group(pager, leaf, group_cells(0), sibling);

  // 7-8. Pages for the further groups, chained left to right; separators.
  std::vector<std::uint32_t> pages{leaf};
  for (std::size_t g = 1; g < groups.size(); ++g) pages.push_back(ZV_TRY(freelist::alloc_page(pager)));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::uint32_t right = g + 1 < groups.size() ? pages[g + 1] : sibling;
    ZV_TRY(write_split_group(pager, pages[g], group_cells(g), right));
  }
  std::vector<std::int64_t> separators;
  for (std::size_t g = 1; g < groups.size(); ++g) separators.push_back(cells[groups[g].first].key);

  // 9. Grow the root, or hand the new pages to the parent.
  if (path.empty()) return root_from_children(pager, leaf, pages, separators);
  const std::uint32_t parent = path.back().first;
  path.pop_back();
  return insert_run_into_interior(pager, path, parent, leaf,
                                  std::span<const std::uint32_t>(pages).subspan(1), separators);
}

Result<void> insert_run_into_interior(pager::Pager& pager, Path& path, std::uint32_t parent,
                                      std::uint32_t old_child,
                                      std::span<const std::uint32_t> new_children,
                                      std::span<const std::int64_t> separators) {
  const pager::PageRef image = ZV_TRY(pager.read_page(parent));
  page::InteriorNode node = ZV_TRY(page::read_interior_node(*image));
  const auto child = std::find(node.children.begin(), node.children.end(), old_child);
  if (child == node.children.end()) {
    return err(StoreError::integrity("split: old child not found in parent"));
  }
  const std::size_t pos = static_cast<std::size_t>(child - node.children.begin());
  node.keys.insert(node.keys.begin() + static_cast<std::ptrdiff_t>(pos), separators.begin(),
                   separators.end());
  node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                       new_children.begin(), new_children.end());
  if (interior_fits_with_cap(node.keys, leaf_max_cells())) {
    codec::Bytes out = ZV_TRY(page::write_interior_node(node.keys, node.children));
    return pager.write_page(parent, std::move(out));
  }
  return interior_split_and_insert(pager, path, parent, node.keys, node.children);
}

Result<void> interior_split_and_insert(pager::Pager& pager, Path& path, std::uint32_t page_no,
                                       const std::vector<std::int64_t>& keys,
                                       const std::vector<std::uint32_t>& children) {
  struct Group {
    std::vector<std::int64_t> keys;
    std::vector<std::uint32_t> children;
    std::size_t used = page::kPageHeaderSize;
  };
  const std::size_t cap = leaf_max_cells();
  std::vector<Group> groups(1);
  groups.back().children.push_back(children.front());
  std::vector<std::int64_t> promoted;
  for (std::size_t j = 0; j < keys.size(); ++j) {
    Group& g = groups.back();
    const std::size_t add = codec::varint_len(static_cast<std::uint64_t>(keys[j])) + 4 + 2;
    if (g.keys.empty() || (g.used + add <= kUsableEnd && g.keys.size() < cap)) {
      g.keys.push_back(keys[j]);
      g.children.push_back(children[j + 1]);
      g.used += add;
    } else {
      promoted.push_back(keys[j]);
      Group next;
      next.children.push_back(children[j + 1]);
      groups.push_back(std::move(next));
    }
  }
  std::vector<std::uint32_t> pages{page_no};
  for (std::size_t g = 1; g < groups.size(); ++g) pages.push_back(ZV_TRY(freelist::alloc_page(pager)));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    codec::Bytes out = ZV_TRY(page::write_interior_node(groups[g].keys, groups[g].children));
    ZV_TRY(pager.write_page(pages[g], std::move(out)));
  }
  if (path.empty()) return root_from_children(pager, page_no, pages, promoted);
  const std::uint32_t parent = path.back().first;
  path.pop_back();
  return insert_run_into_interior(pager, path, parent, page_no,
                                  std::span<const std::uint32_t>(pages).subspan(1), promoted);
}

Result<void> root_from_children(pager::Pager& pager, std::uint32_t root,
                                std::span<const std::uint32_t> children,
                                std::span<const std::int64_t> separators) {
  const std::uint32_t moved = ZV_TRY(freelist::alloc_page(pager));
  const pager::PageRef current = ZV_TRY(pager.read_page(root));
  ZV_TRY(pager.write_page(moved, codec::Bytes(*current)));
  std::vector<std::uint32_t> kids(children.begin(), children.end());
  kids.front() = moved;
  codec::Bytes out = ZV_TRY(page::write_interior_node(separators, kids));
  return pager.write_page(root, std::move(out));
}

}  // namespace kelvobrain::btree::split
