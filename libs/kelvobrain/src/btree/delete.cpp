/*
 * Deletes a key from a leaf, then restores the tree's fill rules. First a cell or key is borrowed
 * from the right sibling, then from the left, and if neither can lend the two pages are merged. A
 * merge removes a separator and a child from the parent, so underflow can climb through
 * check_interior_underflow. The rebalance routines pop levels off the shared Path as they move up.
 * An interior root left without keys is collapsed by copying its only child into the root page,
 * which keeps the root page number fixed. When the cell cap is set, cell-count thresholds replace
 * the byte thresholds.
 */
#include "kelvobrain/btree/delete.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kelvobrain/btree/overflow.h"
#include "kelvobrain/btree/split.h"
#include "kelvobrain/freelist.h"

namespace kelvobrain::btree::deletion {

using cursor::kNoCellCap;
using cursor::leaf_max_cells;
using page::kInlineLimit;
using page::kUsableEnd;

namespace {

// The cells of a leaf as they lie on the page: a spilled cell keeps its overflow pointer,
// so moving it between pages rewrites only the pages themselves, never its chain. The
// cells point into `image`, which the struct keeps alive.
struct LeafCells {
  pager::PageRef image;
  std::vector<page::CellRef> cells;
  std::uint32_t sibling = 0;
};

// Keeps the page reference alongside the cells, so the cell views stay valid for as long as the
// struct lives.
Result<LeafCells> read_leaf(pager::Pager& pager, std::uint32_t leaf) {
  LeafCells out;
  out.image = ZV_TRY(pager.read_page(leaf));
  out.cells = ZV_TRY(page::raw_leaf_cells(*out.image, kInlineLimit));
  out.sibling = ZV_TRY(page::get_sibling(*out.image));
  return out;
}

// A raw cell starts with its key as a varint, whose unsigned value is cast back to the signed key.
Result<std::int64_t> key_of(page::CellRef cell) {
  const codec::Varint key = ZV_TRY(codec::decode_varint(cell.data(), cell.size(), 0));
  return static_cast<std::int64_t>(key.value);
}

std::size_t leaf_used(std::span<const page::CellRef> cells) {
  std::size_t bytes = 0;
  for (const page::CellRef c : cells) bytes += c.size();
  return cursor::leaf_used_bytes(cells.size(), bytes);
}

// The key's varint length plus 4 and 2 bytes, which is what lending one key changes in an interior
// page's size.
std::size_t interior_key_bytes(std::int64_t key) {
  return codec::varint_len(static_cast<std::uint64_t>(key)) + 4 + 2;
}

// Only a value below 9999 counts as a cap. An explicit 9999 is treated as no cap at all.
bool cap_set(std::size_t cap) { return cap < kNoCellCap; }

bool leaf_can_lend(std::span<const page::CellRef> cells, page::CellRef lent, std::size_t cap) {
  // With a cap, a leaf lends only when it holds more than half the cap. A cap of 10 needs 6 or
  // more cells, while caps of 0 and 1 need at least 2.
  if (cap_set(cap)) return cells.size() > (cap <= 1 ? cap / 2 + 1 : cap / 2);
  // Without a cap, the leaf must keep at least a half page after losing the cell and its 2-byte
  // slot.
  return cells.size() >= 2 && leaf_used(cells) - 2 - lent.size() >= kHalfPage;
}

// A keyless interior page underflows whatever the cap.
bool interior_underflows(std::span<const std::int64_t> keys, std::size_t cap) {
  if (keys.empty()) return true;
  if (cap_set(cap)) return keys.size() < cap / 2;
  return page::interior_used_bytes(keys) < kHalfPage;
}

bool interior_can_lend(std::span<const std::int64_t> keys, std::int64_t lent, std::size_t cap) {
  if (cap_set(cap)) return keys.size() > cap / 2;
  return keys.size() >= 2 &&
         page::interior_used_bytes(keys) - interior_key_bytes(lent) >= kHalfPage;
}

Result<page::InteriorNode> read_node(pager::Pager& pager, std::uint32_t page_no) {
  const pager::PageRef image = ZV_TRY(pager.read_page(page_no));
  return page::read_interior_node(*image);
}

Result<void> write_node(pager::Pager& pager, std::uint32_t page_no, const page::InteriorNode& n) {
  codec::Bytes image = ZV_TRY(page::write_interior_node(n.keys, n.children));
  return pager.write_page(page_no, std::move(image));
}

// Position of child in parent; the recorded index is tried first.
Result<std::size_t> child_index(const page::InteriorNode& parent, std::uint32_t parent_no,
                                std::size_t hint, std::uint32_t child) {
  // The hint is the child index recorded at descent. When a page at that index differs, a linear
  // search finds the child, and a missing child is reported as an integrity error.
  if (hint < parent.children.size() && parent.children[hint] == child) return hint;
  const auto it = std::find(parent.children.begin(), parent.children.end(), child);
  if (it == parent.children.end()) {
    return err(StoreError::integrity(
        fmt::format("rebalance: page {} not found in parent {}", child, parent_no)));
  }
  return static_cast<std::size_t>(it - parent.children.begin());
}

// Merges or redistributes two adjacent leaves that sit on either side of separator s in parent.
Result<void> merge_leaves(pager::Pager& pager, Path& path, std::uint32_t parent, std::uint32_t left,
                          std::uint32_t right, std::size_t s) {
  const LeafCells l = ZV_TRY(read_leaf(pager, left));
  const LeafCells r = ZV_TRY(read_leaf(pager, right));
  std::vector<page::CellRef> combined = l.cells;
  combined.insert(combined.end(), r.cells.begin(), r.cells.end());
  // When the combined cells fit one page, the left leaf takes them all and the right sibling's
  // sibling link. The chain then skips the right page, which is freed, and separator s and child s
  // + 1 leave the parent.
  if (leaf_used(combined) <= kUsableEnd) {
    ZV_TRY(split::write_leaf_group(pager, left, combined, r.sibling));
    ZV_TRY(freelist::free_page(pager, right));
    return remove_from_parent(pager, path, parent, s, s + 1);
  }
  // Otherwise the cells are split by bytes, and the right half's first key becomes the new
  // separator.
  const std::size_t k = ZV_TRY(byte_midpoint_split(combined));
  const std::span<const page::CellRef> all(combined);
  // The left leaf keeps pointing at the right one, so the chain order stays unchanged.
  ZV_TRY(split::write_leaf_group(pager, left, all.first(k), right));
  ZV_TRY(split::write_leaf_group(pager, right, all.subspan(k), r.sibling));
  return update_parent_separator(pager, path, parent, s, ZV_TRY(key_of(combined[k])));
}

}  // namespace

// Returns false without writing when the key is absent. Otherwise the cell's overflow chain is
// freed before the leaf is rewritten without it.
Result<bool> remove_cell_from_leaf(pager::Pager& pager, std::uint32_t leaf, std::int64_t key) {
  const pager::PageRef image = ZV_TRY(pager.read_page(leaf));
  const std::size_t index = ZV_TRY(page::leaf_lower_bound(*image, key));
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*image));
  if (index >= h.cell_count) return false;
  const page::LeafCellRaw cell = ZV_TRY(page::read_leaf_cell_raw(*image, index, kInlineLimit));
  if (cell.key != key) return false;
  if (cell.spilled) {
    const std::uint32_t chain = ZV_TRY(page::read_spilled_pointer(*image, cell.body_offset));
    ZV_TRY(overflow::free_overflow_chain(pager, chain));
  }
  std::vector<page::CellRef> kept = ZV_TRY(page::raw_leaf_cells(*image, kInlineLimit));
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(index));
  // The sibling link is carried over, so the leaf keeps its place in the chain.
  codec::Bytes out = ZV_TRY(page::write_leaf_from_raw(kept, ZV_TRY(page::get_sibling(*image))));
  ZV_TRY(pager.write_page(leaf, std::move(out)));
  return true;
}

// Returns true only when the leaf had no sibling and its parent's level was rebalanced instead.
// The caller must then look at the leaf again. Every other outcome returns false.
Result<bool> rebalance_leaf(pager::Pager& pager, Path& path, std::uint32_t leaf) {
  // The parent level is consumed here. Whatever rebalancing follows works on the levels above it.
  const auto [parent, hint] = path.back();
  path.pop_back();
  page::InteriorNode p = ZV_TRY(read_node(pager, parent));
  const std::size_t v = ZV_TRY(child_index(p, parent, hint, leaf));
  // 0 stands for no sibling on that side.
  const std::uint32_t right = v + 1 < p.children.size() ? p.children[v + 1] : 0;
  const std::uint32_t left = v > 0 ? p.children[v - 1] : 0;
  if (right == 0 && left == 0) {
    // The parent has no keys: rebalance it first, which gives the leaf siblings.
    ZV_TRY(check_interior_underflow(pager, path, parent));
    return true;
  }
  LeafCells n = ZV_TRY(read_leaf(pager, leaf));
  const std::size_t cap = leaf_max_cells();
  // The extra 2 bytes are the new cell's slot.
  auto accepts = [&](page::CellRef extra) {
    return leaf_used(n.cells) + 2 + extra.size() <= kUsableEnd;
  };

  if (right != 0) {
    LeafCells r = ZV_TRY(read_leaf(pager, right));
    if (!r.cells.empty() && leaf_can_lend(r.cells, r.cells.front(), cap) &&
        accepts(r.cells.front())) {
      // The first cell of the right sibling moves to the end of the leaf.
      n.cells.push_back(r.cells.front());
      r.cells.erase(r.cells.begin());
      ZV_TRY(split::write_leaf_group(pager, leaf, n.cells, n.sibling));
      ZV_TRY(split::write_leaf_group(pager, right, r.cells, r.sibling));
      // After the right sibling lends, its new first cell becomes separator v.
      ZV_TRY(update_parent_separator(pager, path, parent, v, ZV_TRY(key_of(r.cells.front()))));
      return false;
    }
  }
  if (left != 0) {
    LeafCells l = ZV_TRY(read_leaf(pager, left));
    if (!l.cells.empty() && leaf_can_lend(l.cells, l.cells.back(), cap) &&
        accepts(l.cells.back())) {
      // The last cell of the left sibling moves to the front of the leaf.
      n.cells.insert(n.cells.begin(), l.cells.back());
      l.cells.pop_back();
      ZV_TRY(split::write_leaf_group(pager, left, l.cells, l.sibling));
      ZV_TRY(split::write_leaf_group(pager, leaf, n.cells, n.sibling));
      // After the left sibling lends, separator v - 1 becomes the leaf's new first key.
      ZV_TRY(update_parent_separator(pager, path, parent, v - 1, ZV_TRY(key_of(n.cells.front()))));
      return false;
    }
  }
  // A merge is tried with the right sibling first, at separator v, and otherwise with the left, at
  // v - 1.
  if (right != 0) {
    ZV_TRY(merge_leaves(pager, path, parent, leaf, right, v));
  } else {
    ZV_TRY(merge_leaves(pager, path, parent, left, leaf, v - 1));
  }
  return false;
}

// Returns the count k of cells that stay on the left, choosing it so that the fuller of the two
// pages is as small as possible.
Result<std::size_t> byte_midpoint_split(std::span<const page::CellRef> cells) {
  if (cells.size() < 2) return err(StoreError::integrity("redistribute needs at least two cells"));
  std::vector<std::size_t> prefix(cells.size() + 1, 0);  // cell bytes of cells [0, i)
  for (std::size_t i = 0; i < cells.size(); ++i) prefix[i + 1] = prefix[i] + cells[i].size();
  std::size_t best = 0, best_size = std::numeric_limits<std::size_t>::max();
  // Example with cells of 100, 100 and 200 bytes, H being the header size. k = 1 gives H + 102 and
  // H + 304, while k = 2 gives H + 204 and H + 202, so k = 2 wins.
  for (std::size_t k = 1; k < cells.size(); ++k) {
    const std::size_t a = cursor::leaf_used_bytes(k, prefix[k]);
    const std::size_t b = cursor::leaf_used_bytes(cells.size() - k, prefix.back() - prefix[k]);
    // A split where either side overflows a page is never chosen.
    if (a > kUsableEnd || b > kUsableEnd) continue;
    if (std::max(a, b) < best_size) {
      best = k;
      best_size = std::max(a, b);
    }
  }
  // best stays 0 only when no k fits both pages, because k starts at 1.
  if (best == 0) {
    return err(StoreError::integrity("redistribute: no split keeps both halves within one page"));
  }
  return best;
}

// Returns the index of the key that moves up. Keys before it form the left page and keys after it
// the right, so neither half includes the chosen key.
Result<std::size_t> interior_byte_midpoint(std::span<const std::int64_t> keys) {
  std::size_t best = keys.size(), best_size = std::numeric_limits<std::size_t>::max();
  // Both halves keep at least one key when there are keys enough for that.
  const std::size_t first = keys.size() >= 3 ? 1 : 0;
  const std::size_t last = keys.size() >= 3 ? keys.size() - 1 : keys.size();
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t a = page::interior_used_bytes(keys.first(k));
    const std::size_t b = page::interior_used_bytes(keys.subspan(k + 1));
    if (a > kUsableEnd || b > kUsableEnd) continue;
    if (std::max(a, b) < best_size) {
      best = k;
      best_size = std::max(a, b);
    }
  }
  // With no keys the loop never runs, so this is an error as well.
  if (best == keys.size()) {
    return err(
        StoreError::integrity("interior redistribute: no split keeps both halves within one page"));
  }
  return best;
}

// The node is written as is when it fits by cap and bytes. Otherwise it is split, which can insert
// a separator further up the path.
Result<void> write_interior_or_split(pager::Pager& pager, Path& path, std::uint32_t page_no,
                                     const std::vector<std::int64_t>& keys,
                                     const std::vector<std::uint32_t>& children) {
  if (split::interior_fits_with_cap(keys, leaf_max_cells())) {
    codec::Bytes image = ZV_TRY(page::write_interior_node(keys, children));
    return pager.write_page(page_no, std::move(image));
  }
  return split::interior_split_and_insert(pager, path, page_no, keys, children);
}

Result<void> update_parent_separator(pager::Pager& pager, Path& path, std::uint32_t parent,
                                     std::size_t index, std::int64_t key) {
  page::InteriorNode p = ZV_TRY(read_node(pager, parent));
  // A child index past the last key has no separator to its right, and is reported as an integrity
  // error.
  if (index >= p.keys.size()) {
    return err(StoreError::integrity(
        fmt::format("rebalance: separator {} missing in page {}", index, parent)));
  }
  p.keys[index] = key;
  // The new key may be longer than the old one, so the page may have to split.
  return write_interior_or_split(pager, path, parent, p.keys, p.children);
}

Result<void> remove_from_parent(pager::Pager& pager, Path& path, std::uint32_t parent,
                                std::size_t separator, std::size_t child) {
  page::InteriorNode p = ZV_TRY(read_node(pager, parent));
  if (separator >= p.keys.size() || child >= p.children.size()) {
    return err(StoreError::integrity(
        fmt::format("rebalance: separator {} missing in page {}", separator, parent)));
  }
  p.keys.erase(p.keys.begin() + static_cast<std::ptrdiff_t>(separator));
  p.children.erase(p.children.begin() + static_cast<std::ptrdiff_t>(child));
  ZV_TRY(write_node(pager, parent, p));
  // The parent lost a key, so it may underflow in turn.
  return check_interior_underflow(pager, path, parent);
}

Result<void> check_interior_underflow(pager::Pager& pager, Path& path, std::uint32_t node_no) {
  // An empty path means node_no is the root, which is never rebalanced here. A keyless root is
  // collapsed by shrink_root_if_needed instead.
  if (path.empty()) return {};
  const std::size_t cap = leaf_max_cells();
  page::InteriorNode n = ZV_TRY(read_node(pager, node_no));
  // Nothing moves, and the path keeps its levels, when the node does not underflow.
  if (!interior_underflows(n.keys, cap)) return {};
  const auto [q_no, hint] = path.back();
  path.pop_back();
  page::InteriorNode q = ZV_TRY(read_node(pager, q_no));
  const std::size_t v = ZV_TRY(child_index(q, q_no, hint, node_no));
  const std::uint32_t right = v + 1 < q.children.size() ? q.children[v + 1] : 0;
  const std::uint32_t left = v > 0 ? q.children[v - 1] : 0;
  // Checks that the node has room for one more key coming down from the parent.
  auto accepts = [&](std::int64_t key) {
    return page::interior_used_bytes(n.keys) + interior_key_bytes(key) <= kUsableEnd;
  };

  std::optional<page::InteriorNode> r, l;
  if (right != 0) {
    r = ZV_TRY(read_node(pager, right));
    // The key taken from the right sibling goes up to replace separator v, while the old separator
    // comes down to the node along with the sibling's first child.
    if (!r->keys.empty() && interior_can_lend(r->keys, r->keys.front(), cap) &&
        accepts(q.keys[v])) {
      // Rotation: the separator comes down, the right sibling's first key goes up.
      n.keys.push_back(q.keys[v]);
      n.children.push_back(r->children.front());
      q.keys[v] = r->keys.front();
      r->keys.erase(r->keys.begin());
      r->children.erase(r->children.begin());
      ZV_TRY(write_node(pager, node_no, n));
      ZV_TRY(write_node(pager, right, *r));
      // Only the parent has changed size, and the new separator may not fit it.
      return write_interior_or_split(pager, path, q_no, q.keys, q.children);
    }
  }
  if (left != 0) {
    l = ZV_TRY(read_node(pager, left));
    if (!l->keys.empty() && interior_can_lend(l->keys, l->keys.back(), cap) &&
        accepts(q.keys[v - 1])) {
      n.keys.insert(n.keys.begin(), q.keys[v - 1]);
      n.children.insert(n.children.begin(), l->children.back());
      // Mirror of the right rotation: separator v - 1 comes down to the node's front, and the left
      // sibling's last key replaces it.
      q.keys[v - 1] = l->keys.back();
      l->keys.pop_back();
      l->children.pop_back();
      ZV_TRY(write_node(pager, left, *l));
      ZV_TRY(write_node(pager, node_no, n));
      return write_interior_or_split(pager, path, q_no, q.keys, q.children);
    }
  }
  // N is the only child: Q has no keys and underflows in turn.
  if (right == 0 && left == 0) return check_interior_underflow(pager, path, q_no);
  // Merge with the right sibling when there is one, else with the left.
  const bool with_right = right != 0;
  // s is the separator between the two pages, which comes down into the merged node between a's
  // keys and b's keys.
  const std::size_t s = with_right ? v : v - 1;
  const std::uint32_t left_no = with_right ? node_no : left;
  const std::uint32_t right_no = with_right ? right : node_no;
  const page::InteriorNode& a = with_right ? n : *l;
  const page::InteriorNode& b = with_right ? *r : n;
  page::InteriorNode merged;
  merged.keys = a.keys;
  merged.keys.push_back(q.keys[s]);
  merged.keys.insert(merged.keys.end(), b.keys.begin(), b.keys.end());
  merged.children = a.children;
  merged.children.insert(merged.children.end(), b.children.begin(), b.children.end());
  // Fewer than three keys cannot be split into two pages that both keep a key (possible
  // only with a cap below 2): the merged page then stays one page, above the cap.
  const bool fits_bytes = page::interior_fits(merged.keys);
  // A merged node that fits by cap and bytes stays whole on the left page, and the right page is
  // freed. Separator s and child s + 1 then leave the parent.
  if (split::interior_fits_with_cap(merged.keys, cap) || (fits_bytes && merged.keys.size() < 3)) {
    ZV_TRY(write_node(pager, left_no, merged));
    ZV_TRY(freelist::free_page(pager, right_no));
    return remove_from_parent(pager, path, q_no, s, s + 1);
  }
  // Otherwise the merged node is redistributed. Key k goes up as the new separator s and belongs
  // to neither half.
  const std::size_t k = ZV_TRY(interior_byte_midpoint(merged.keys));
  page::InteriorNode lo, hi;
  // The left half keeps keys [0, k) and children [0, k], that is k keys and k + 1 children.
  lo.keys.assign(merged.keys.begin(), merged.keys.begin() + static_cast<std::ptrdiff_t>(k));
  lo.children.assign(merged.children.begin(),
                     merged.children.begin() + static_cast<std::ptrdiff_t>(k + 1));
  hi.keys.assign(merged.keys.begin() + static_cast<std::ptrdiff_t>(k + 1), merged.keys.end());
  hi.children.assign(merged.children.begin() + static_cast<std::ptrdiff_t>(k + 1),
                     merged.children.end());
  ZV_TRY(write_node(pager, left_no, lo));
  ZV_TRY(write_node(pager, right_no, hi));
  // The separator may change length, so the parent is written through the fit-or-split path.
  return update_parent_separator(pager, path, q_no, s, merged.keys[k]);
}

// Copies the only child of a keyless interior root into the root page, then frees the child. It
// repeats until the root is a leaf or holds keys, so the root page number never changes.
Result<void> shrink_root_if_needed(pager::Pager& pager, std::uint32_t root) {
  for (;;) {
    const pager::PageRef image = ZV_TRY(pager.read_page(root));
    if (ZV_TRY(page::page_kind(*image)) != page::PageKind::Interior) return {};
    const page::InteriorNode node = ZV_TRY(page::read_interior_node(*image));
    if (!node.keys.empty()) return {};
    // A keyless interior page has exactly one child, at index 0.
    const std::uint32_t child = node.children.front();
    if (child == root)
      return err(StoreError::integrity(fmt::format("root page {} is its own child", root)));
    const pager::PageRef content = ZV_TRY(pager.read_page(child));
    ZV_TRY(pager.write_page(root, codec::Bytes(*content)));
    ZV_TRY(freelist::free_page(pager, child));
  }
}

}  // namespace kelvobrain::btree::deletion

namespace kelvobrain::btree::cursor {

namespace {
// Bounds the rebalance loop in delete_key, so a tree that keeps giving the same result cannot loop
// without end.
constexpr std::size_t kMaxRebalanceRounds = 256;
}  // namespace

// The move_to descent fills path_, which the rebalancing works on. Returns false, with nothing
// written, when the key is absent.
Result<bool> Cursor::delete_key(std::int64_t key) {
  LeafPos pos = ZV_TRY(move_to(key));
  if (!ZV_TRY(deletion::remove_cell_from_leaf(pager_, pos.page, key))) return false;
  // A leaf whose parent has no keys has no sibling to borrow from or merge with; the
  // parent's level is rebalanced first and the leaf looked at again.
  for (std::size_t round = 0; round < kMaxRebalanceRounds && !path_.empty(); ++round) {
    // The leaf is reread on each round, because the rebalance may have rewritten it or moved it.
    const PageRef leaf = ZV_TRY(pager_.read_page(pos.page));
    const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*leaf));
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < h.cell_count; ++i) {
      bytes += ZV_TRY(page::raw_leaf_cell_bytes(*leaf, i, page::kInlineLimit)).size();
    }
    const std::size_t cap = leaf_max_cells();
    // A leaf underflows when it is empty, when it uses less than a half page, or, with a cap set,
    // when it holds fewer than half the cap's cells.
    const bool underflows = h.cell_count == 0 ||
                            leaf_used_bytes(h.cell_count, bytes) < deletion::kHalfPage ||
                            (cap < kNoCellCap && h.cell_count < cap / 2);
    if (!underflows) break;
    // rebalance_leaf pops levels off its path argument, so it works on a copy. before keeps the
    // original for the comparison below.
    Path path = path_;
    const Path before = path_;
    // false means the leaf was fixed by borrowing or merging, or needed nothing, so the loop ends.
    if (!ZV_TRY(deletion::rebalance_leaf(pager_, path, pos.page))) break;
    ZV_TRY(deletion::shrink_root_if_needed(pager_, root_));
    // The parent level changed, so the leaf is found again along with a new path.
    pos = ZV_TRY(move_to(key));
    if (path_ == before) break;  // nothing above could change
  }
  // Run on every successful delete, including when no rebalancing happened, so a keyless interior
  // root never remains.
  ZV_TRY(deletion::shrink_root_if_needed(pager_, root_));
  return true;
}

}  // namespace kelvobrain::btree::cursor
