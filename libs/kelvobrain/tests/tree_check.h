/*
 * Checks a B-tree's structure by descending from its root, carrying into each subtree the
 * half-open key range its parent's separators allow. The descent records every page it reads into
 * a TreeShape, including overflow pages, along with the leaves in left-to-right order and the
 * depth of the first leaf. check_tree then compares each leaf's sibling link against that order.
 * check_accounting runs check_tree over several roots, adds the freelist and the reserved pages
 * 1..3, and requires every page from 1 to db_size to be counted exactly once. Each check stops and
 * reports at the first violation it finds.
 */
#pragma once
// Structural checks of a B-tree for tests: order and bounds of keys, equal leaf depth, the
// leaf chain, readable overflow chains, and page accounting (every page is in the tree, on
// the freelist or reserved, exactly once).

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvobrain/btree/cursor.h"
#include "kelvobrain/btree/overflow.h"
#include "kelvobrain/freelist.h"

namespace kelvobrain::testing {

// Filled in by walk and read by check_tree and check_accounting; pages feeds the page accounting.
struct TreeShape {
  std::vector<std::uint32_t> pages;   // tree pages and overflow pages
  std::vector<std::uint32_t> leaves;  // in key order
  // Stays 0 until the first leaf is reached; that leaf's depth then becomes the depth every other
  // leaf must match.
  std::size_t height = 0;             // levels, 1 for a single leaf
  std::string error;                  // empty when the tree is sound
};

// lo is inclusive and hi exclusive, and nullopt means unbounded; the root is walked at depth 1
// with both bounds open.
inline void walk(pager::Pager& p, std::uint32_t page_no, std::optional<std::int64_t> lo,
                 std::optional<std::int64_t> hi, std::size_t depth, TreeShape& shape) {
  namespace page = btree::page;
  // Once an error is recorded, every later call returns at once, so the first violation is the one
  // reported.
  if (!shape.error.empty()) return;
  auto fail = [&](const std::string& what) {
    shape.error = "page " + std::to_string(page_no) + ": " + what;
  };
  auto image = p.read_page(page_no);
  if (!image.ok()) return fail(image.error().display());
  // The page is recorded as soon as it reads, before its kind is checked.
  shape.pages.push_back(page_no);
  auto kind = page::page_kind(*image.value());
  if (!kind.ok()) return fail(kind.error().display());
  // A key k passes when lo <= k < hi.
  auto in_range = [&](std::int64_t k) { return (!lo || k >= *lo) && (!hi || k < *hi); };
  if (kind.value() == page::PageKind::Interior) {
    auto node = page::read_interior_node(*image.value());
    if (!node.ok()) return fail(node.error().display());
    const auto& keys = node.value().keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Separators must rise strictly and lie inside the bounds inherited from the parent.
      if (!in_range(keys[i]) || (i > 0 && keys[i - 1] >= keys[i])) return fail("separator order");
    }
    // Child c is bounded by keys[c-1] below and keys[c] above; the first child inherits lo and the
    // last inherits hi. For example, keys {10, 20} give the ranges [lo,10), [10,20) and [20,hi).
    for (std::size_t c = 0; c < node.value().children.size(); ++c) {
      walk(p, node.value().children[c], c == 0 ? lo : std::optional(keys[c - 1]),
           c == keys.size() ? hi : std::optional(keys[c]), depth + 1, shape);
    }
    return;
  }
  // Leaves are reached left to right, so leaves ends up in key order.
  if (shape.height == 0) shape.height = depth;
  if (shape.height != depth) return fail("leaves at different depths");
  shape.leaves.push_back(page_no);
  auto h = page::read_leaf_header(*image.value());
  std::optional<std::int64_t> prev;
  for (std::size_t i = 0; i < h.value().cell_count; ++i) {
    auto cell = page::read_leaf_cell_raw(*image.value(), i, page::kInlineLimit);
    if (!cell.ok()) return fail(cell.error().display());
    // Keys must rise strictly within a leaf as well as stay inside the leaf's range.
    if (!in_range(cell.value().key) || (prev && *prev >= cell.value().key))
      return fail("key order");
    prev = cell.value().key;
    // The body of a spilled cell starts with the first overflow page number. The whole chain is
    // read once with payload_len to prove it is readable, then followed again through each page's
    // leading next-page number until 0, so every overflow page is counted.
    if (cell.value().spilled) {
      std::uint32_t next = page::load_u32(image.value()->data() + cell.value().body_offset);
      auto data = btree::overflow::read_overflow_chain(p, next, cell.value().payload_len);
      if (!data.ok()) return fail(data.error().display());
      while (next != 0) {
        shape.pages.push_back(next);
        next = page::load_u32(p.read_page(next).value()->data());
      }
    }
  }
}

// Checks the tree under root; returns its shape (error set on the first violation).
inline TreeShape check_tree(pager::Pager& p, std::uint32_t root) {
  TreeShape shape;
  // The root is walked unbounded at depth 1.
  walk(p, root, std::nullopt, std::nullopt, 1, shape);
  if (!shape.error.empty()) return shape;
  for (std::size_t i = 0; i < shape.leaves.size(); ++i) {
    auto image = p.read_page(shape.leaves[i]);
    const std::uint32_t sibling = btree::page::get_sibling(*image.value()).value();
    // Each leaf's sibling must be the next leaf found by the walk; the last leaf's sibling must be
    // 0.
    const std::uint32_t want = i + 1 < shape.leaves.size() ? shape.leaves[i + 1] : 0;
    if (sibling != want) {
      shape.error = "leaf " + std::to_string(shape.leaves[i]) + " sibling " +
                    std::to_string(sibling) + " != " + std::to_string(want);
      return shape;
    }
  }
  return shape;
}

// Every page 1..db_size is reserved (1..3), in one of the trees, or on the freelist, once.
inline std::string check_accounting(pager::Pager& p, const std::vector<std::uint32_t>& roots) {
  namespace page = btree::page;
  const std::uint32_t db = p.read_header_u32(page::kDbSizeOffset).value();
  std::map<std::uint32_t, int> seen;
  // Pages 1..3 are pre-counted once as reserved, so a tree or freelist that also uses one of them
  // brings its count to 2.
  for (std::uint32_t r : {1u, 2u, 3u}) seen[r]++;
  for (std::uint32_t root : roots) {
    TreeShape shape = check_tree(p, root);
    if (!shape.error.empty()) return shape.error;
    // A page shared by two trees is counted twice and is caught below.
    for (std::uint32_t pg : shape.pages) seen[pg]++;
  }
  auto free = freelist::freelist_pages(p);
  if (!free.ok()) return free.error().display();
  for (std::uint32_t pg : free.value()) seen[pg]++;
  // The freelist count in the header must equal the number of pages actually on the list.
  if (p.read_header_u32(page::kFreelistCountOffset).value() != free.value().size()) {
    return "freelist_count differs from the freelist";
  }
  for (std::uint32_t pg = 1; pg <= db; ++pg) {
    // operator[] inserts a zero entry for a page nobody counted, so an unreferenced page is
    // reported as counted 0 times.
    if (seen[pg] != 1)
      return "page " + std::to_string(pg) + " counted " + std::to_string(seen[pg]) + " times";
  }
  // By this point the loop has inserted every key from 1 to db, so any extra entry is a page
  // outside that range, such as 0 or one past db_size.
  if (seen.size() != db) return "pages beyond db_size are referenced";
  return "";
}

}  // namespace kelvobrain::testing
