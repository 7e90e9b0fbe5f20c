#include "kelvobrain/btree/split.h"

#include <algorithm>
#include <optional>

#include "kelvobrain/freelist.h"

namespace kelvobrain::btree::split {

using cursor::leaf_max_cells;
using page::kInlineLimit;
using page::kUsableEnd;

bool interior_fits_with_cap(std::span<const std::int64_t> keys, std::size_t cap) {
  return keys.size() <= cap && page::interior_fits(keys);
}

Result<void> write_leaf_group(pager::Pager& pager, std::uint32_t page_no,
                              std::span<const page::CellRef> cells, std::uint32_t right_sibling) {
  codec::Bytes image = ZV_TRY(page::write_leaf_from_raw(cells, right_sibling));
  return pager.write_page(page_no, std::move(image), pager::Pager::Editable::Yes);
}

namespace {

// One page of an interior split.
struct InteriorGroup {
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> children;
  std::size_t used = page::kPageHeaderSize;
};

// A cell taking part in a leaf split, as it lies on the page (a spilled cell keeps its
// overflow pointer: its chain stays where it is).
struct SplitCell {
  std::int64_t key;
  page::CellRef raw;
};

// Greedy packing leaves the left page full, which is ideal for appends but degenerates for
// inserts inside the key range: every later insert into the full left page splits it again
// into a full page and a page of one or two cells. For such inserts the boundary between
// two groups moves left until both halves hold about the same bytes (still two pages,
// both fitting by bytes and by the cell cap).
void balance_two_groups(std::span<const SplitCell> cells, std::size_t& boundary, std::size_t cap) {
  std::size_t left = 0, right = 0;
  for (std::size_t i = 0; i < boundary; ++i) left += cells[i].raw.size();
  for (std::size_t i = boundary; i < cells.size(); ++i) right += cells[i].raw.size();
  while (boundary > 1) {
    const std::size_t moved = cells[boundary - 1].raw.size();
    const std::size_t right_count = cells.size() - boundary + 1;
    if (left <= right + moved) break;  // moving one more cell would not even things out
    if (right_count > cap || cursor::leaf_used_bytes(right_count, right + moved) > kUsableEnd)
      break;
    left -= moved;
    right += moved;
    --boundary;
  }
}

// After `page` split into `pages` (page first, in key order, with separators between
// them): hands the new pages to the parent, or grows the root when page is the root.
Result<void> add_split_pages(pager::Pager& pager, Path& path, std::uint32_t page,
                             std::span<const std::uint32_t> pages,
                             std::span<const std::int64_t> separators) {
  if (path.empty()) return root_from_children(pager, page, pages, separators);
  const auto [parent, child_index] = path.back();
  path.pop_back();
  return insert_run_into_interior(pager, path, parent, page, pages.subspan(1), separators,
                                  child_index);
}

// The split of an append (a key above every key of the leaf) whose greedy grouping keeps
// every old cell in the leaf and puts the new cell alone on a new page: the leaf keeps its
// image, only its right sibling changes. False (nothing written) for any other grouping.
// `image` is released.
Result<bool> split_append(pager::Pager& pager, Path& path, std::uint32_t leaf,
                          pager::PageRef& image, std::span<const page::CellRef> raw,
                          std::int64_t key, const codec::Bytes& fresh, std::size_t cap) {
  std::size_t bytes = 0;
  for (const page::CellRef c : raw) bytes += c.size();
  const std::size_t n = raw.size();
  const bool old_cells_fit = n > 0 && n <= cap && cursor::leaf_used_bytes(n, bytes) <= kUsableEnd;
  const bool new_joins =
      n < cap && cursor::leaf_used_bytes(n + 1, bytes + fresh.size()) <= kUsableEnd;
  if (!old_cells_fit || new_joins || cursor::leaf_used_bytes(1, fresh.size()) > kUsableEnd) {
    return false;
  }
  const std::uint32_t sibling = ZV_TRY(page::get_sibling(*image));
  const std::uint32_t next = ZV_TRY(freelist::alloc_page(pager));
  const page::CellRef one[] = {fresh};
  ZV_TRY(write_leaf_group(pager, next, one, sibling));
  const bool edited = pager.edit_in_place(leaf, image, [&](codec::Bytes& edit) {
    page::store_u32(edit.data() + page::kSiblingOffset, next);
  });
  image.reset();
  if (!edited) ZV_TRY(cursor::write_sibling(pager, leaf, next));
  const std::uint32_t pages[] = {leaf, next};
  const std::int64_t separators[] = {key};
  ZV_TRY(add_split_pages(pager, path, leaf, pages, separators));
  return true;
}

}  // namespace

Result<void> leaf_split_and_insert(pager::Pager& pager, Path path, std::uint32_t leaf,
                                   std::int64_t key, std::span<const std::uint8_t> value) {
  // 1-2. The leaf's cells as they are, plus the new cell (its value spilled when long).
  pager::PageRef image = ZV_TRY(pager.read_page(leaf));
  const std::vector<page::CellRef> raw = ZV_TRY(page::raw_leaf_cells(*image, kInlineLimit));
  const codec::Bytes fresh = ZV_TRY(cursor::encode_cell(pager, key, value));
  const std::size_t cap = leaf_max_cells();
  const bool appends = raw.empty() || key > ZV_TRY(page::leaf_key_at(*image, raw.size() - 1));
  if (appends && ZV_TRY(split_append(pager, path, leaf, image, raw, key, fresh, cap))) return {};
  std::vector<SplitCell> cells;
  cells.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    cells.push_back({ZV_TRY(page::leaf_key_at(*image, i)), raw[i]});
  }
  const auto at = std::lower_bound(cells.begin(), cells.end(), key,
                                   [](const SplitCell& c, std::int64_t k) { return c.key < k; });
  cells.insert(at, SplitCell{key, fresh});

  // 3. A cell that cannot fit even an empty leaf.
  for (const SplitCell& c : cells) {
    if (page::kPageHeaderSize + 2 + c.raw.size() > kUsableEnd) {
      return err(StoreError::integrity("leaf split: a single cell exceeds one page"));
    }
  }

  // 4. Greedy grouping: [begin, end) ranges of cells.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t start = 0, bytes = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t count = i - start;
    const bool joins = count == 0 || (cursor::leaf_used_bytes(
                                          count + 1, bytes + cells[i].raw.size()) <= kUsableEnd &&
                                      count < cap);
    if (!joins) {
      groups.emplace_back(start, i);
      start = i;
      bytes = 0;
    }
    bytes += cells[i].raw.size();
  }
  groups.emplace_back(start, cells.size());
  if (!appends && groups.size() == 2) {
    balance_two_groups(cells, groups[0].second, cap);
    groups[1].first = groups[0].second;
  }

  // 5. The sibling as the leaf holds it now.
  const std::uint32_t sibling = ZV_TRY(page::get_sibling(*ZV_TRY(pager.read_page(leaf))));
  auto write_group = [&](std::size_t g, std::uint32_t page_no,
                         std::uint32_t right) -> Result<void> {
    std::vector<page::CellRef> refs;
    refs.reserve(groups[g].second - groups[g].first);
    for (std::size_t i = groups[g].first; i < groups[g].second; ++i) refs.push_back(cells[i].raw);
    return write_leaf_group(pager, page_no, refs, right);
  };
  if (groups.size() == 1) return write_group(0, leaf, sibling);

  // 7-8. Pages for the further groups, chained left to right; separators.
  std::vector<std::uint32_t> pages{leaf};
  for (std::size_t g = 1; g < groups.size(); ++g)
    pages.push_back(ZV_TRY(freelist::alloc_page(pager)));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::uint32_t right = g + 1 < groups.size() ? pages[g + 1] : sibling;
    ZV_TRY(write_group(g, pages[g], right));
  }
  std::vector<std::int64_t> separators;
  for (std::size_t g = 1; g < groups.size(); ++g) separators.push_back(cells[groups[g].first].key);

  // 9. Grow the root, or hand the new pages to the parent.
  return add_split_pages(pager, path, leaf, pages, separators);
}

namespace {

// insert_run_into_interior for one new child, edited into the parent's image in place when
// the pager allows it and the result fits; false (nothing done, image intact) otherwise.
bool insert_one_child_in_place(pager::Pager& pager, std::uint32_t parent, pager::PageRef& image,
                               std::uint32_t old_child, std::uint32_t new_child,
                               std::int64_t separator, std::optional<std::size_t> child_index) {
  const page::PageView view = *image;
  if (view.size() != page::kPageSize ||
      view[page::kKindOffset] != static_cast<std::uint8_t>(page::PageKind::Interior)) {
    return false;
  }
  const std::size_t count = page::load_u16(view.data() + page::kCellCountOffset);
  if (count + 1 > leaf_max_cells()) return false;
  const std::size_t size = 4 + codec::varint_len(static_cast<std::uint64_t>(separator));
  if (!page::cell_fits_packed(view, size)) return false;
  // The descent's child index saves the search when the page still has the child there.
  std::optional<std::size_t> at;
  if (child_index && *child_index <= count) {
    const Result<std::uint32_t> there = page::interior_child_at(view, *child_index);
    if (there.ok() && there.value() == old_child) at = child_index;
  }
  if (!at) at = page::find_interior_child(view, old_child);
  if (!at) return false;
  return pager.edit_in_place(parent, image, [&](codec::Bytes& edited) {
    page::insert_interior_cell_in_place(edited, *at, old_child, separator);
    page::set_interior_child_in_place(edited, *at + 1, new_child);
  });
}

}  // namespace

Result<void> insert_run_into_interior(pager::Pager& pager, Path& path, std::uint32_t parent,
                                      std::uint32_t old_child,
                                      std::span<const std::uint32_t> new_children,
                                      std::span<const std::int64_t> separators,
                                      std::optional<std::size_t> child_index) {
  pager::PageRef image = ZV_TRY(pager.read_page(parent));
  if (new_children.size() == 1 && separators.size() == 1 &&
      insert_one_child_in_place(pager, parent, image, old_child, new_children[0], separators[0],
                                child_index)) {
    return {};
  }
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
    return pager.write_page(parent, std::move(out), pager::Pager::Editable::Yes);
  }
  const bool appended = pos + 1 + new_children.size() == node.children.size();
  return interior_split_and_insert(pager, path, parent, node.keys, node.children, !appended);
}

namespace {

std::size_t interior_cell_cost(std::int64_t key) {
  return codec::varint_len(static_cast<std::uint64_t>(key)) + 4 + 2;
}

// Moves the promoted key of a two-group interior split left while that evens out the bytes
// of the two pages (the right one still fitting by bytes and cap), then regroups.
void balance_interior_groups(const std::vector<std::int64_t>& keys,
                             const std::vector<std::uint32_t>& children, std::size_t cap,
                             std::vector<InteriorGroup>& groups,
                             std::vector<std::int64_t>& promoted) {
  std::size_t b = groups[0].keys.size();  // index of the promoted key
  std::size_t left = groups[0].used, right = groups[1].used;
  while (b > 1) {
    const std::size_t joins_right = interior_cell_cost(keys[b]);
    if (left <= right + joins_right) break;
    if (keys.size() - b > cap || right + joins_right > kUsableEnd) break;
    left -= interior_cell_cost(keys[b - 1]);
    right += joins_right;
    --b;
  }
  if (b == groups[0].keys.size()) return;
  const auto bk = static_cast<std::ptrdiff_t>(b);
  groups[0].keys.assign(keys.begin(), keys.begin() + bk);
  groups[0].children.assign(children.begin(), children.begin() + bk + 1);
  groups[0].used = left;
  groups[1].keys.assign(keys.begin() + bk + 1, keys.end());
  groups[1].children.assign(children.begin() + bk + 1, children.end());
  groups[1].used = right;
  promoted.assign(1, keys[b]);
}

}  // namespace

Result<void> interior_split_and_insert(pager::Pager& pager, Path& path, std::uint32_t page_no,
                                       const std::vector<std::int64_t>& keys,
                                       const std::vector<std::uint32_t>& children, bool balance) {
  const std::size_t cap = leaf_max_cells();
  std::vector<InteriorGroup> groups(1);
  groups.back().children.push_back(children.front());
  std::vector<std::int64_t> promoted;
  for (std::size_t j = 0; j < keys.size(); ++j) {
    InteriorGroup& g = groups.back();
    const std::size_t add = codec::varint_len(static_cast<std::uint64_t>(keys[j])) + 4 + 2;
    if (g.keys.empty() || (g.used + add <= kUsableEnd && g.keys.size() < cap)) {
      g.keys.push_back(keys[j]);
      g.children.push_back(children[j + 1]);
      g.used += add;
    } else {
      promoted.push_back(keys[j]);
      InteriorGroup next;
      next.children.push_back(children[j + 1]);
      groups.push_back(std::move(next));
    }
  }
  if (balance && groups.size() == 2) balance_interior_groups(keys, children, cap, groups, promoted);
  std::vector<std::uint32_t> pages{page_no};
  for (std::size_t g = 1; g < groups.size(); ++g)
    pages.push_back(ZV_TRY(freelist::alloc_page(pager)));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    codec::Bytes out = ZV_TRY(page::write_interior_node(groups[g].keys, groups[g].children));
    ZV_TRY(pager.write_page(pages[g], std::move(out), pager::Pager::Editable::Yes));
  }
  return add_split_pages(pager, path, page_no, pages, promoted);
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
  return pager.write_page(root, std::move(out), pager::Pager::Editable::Yes);
}

}  // namespace kelvobrain::btree::split
