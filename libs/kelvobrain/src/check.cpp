/*
 * Checks one B-tree and the store's whole page space, collecting each violation as a line of text
 * instead of stopping at the first one. walk_tree recurses from the root, and check_leaf and
 * check_interior record into a shared Walk: pages seen, leaf order, sibling links, the running key
 * sequence and overflow pages. check_integrity_with_reserved then uses what the walk kept to
 * compare the leaf sibling chain, the freelist, overflow pages and the header counts. A final
 * sweep reports each page up to the readable extent that no structure claims. Only a failing
 * header read makes the check itself fail.
 */
#include "kelvobrain/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "kelvobrain/btree/page.h"
#include "kelvobrain/freelist.h"

namespace kelvobrain::check {

namespace page = btree::page;

namespace {

// Sorts a copy of the page numbers so the report does not depend on set or container order.
template <class Range>
std::string list_text(const Range& items) {
  std::vector<std::uint64_t> sorted(std::begin(items), std::end(items));
  std::sort(sorted.begin(), sorted.end());
  return fmt::format("[{}]", fmt::join(sorted, ", "));
}

// Keeps the given order, because the leaf-chain message compares two sequences whose order is the
// point.
template <class Range>
std::string ordered_list_text(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// Follows the overflow chain of a spilled cell and confirms its length.
void check_overflow_chain(pager::Pager& pager, Walk& walk, std::uint32_t first,
                          std::uint64_t length) {
  // Every page of this chain is remembered, so a link back to any earlier page ends the walk as a
  // cycle instead of looping forever.
  std::set<std::uint32_t> seen;
  std::uint64_t collected = 0;
  bool clean = true;
  for (std::uint32_t q = first; q != 0;) {
    // Zero ends the chain, so only numbers above db_size are out of range here.
    if (q > walk.db_size) {
      walk.violations.push_back(
          fmt::format("overflow chain page {} out of range (db_size={})", q, walk.db_size));
      clean = false;
      break;
    }
    if (!seen.insert(q).second) {
      walk.violations.push_back(fmt::format("overflow chain cycle at page {}", q));
      clean = false;
      break;
    }
    auto image = pager.read_page(q);
    if (!image.ok()) {
      walk.violations.push_back(
          fmt::format("overflow page {}: read error: {}", q, image.error().display()));
      clean = false;
      break;
    }
    // A page joins overflow_pages only after it was read, so an unreadable page can still show up
    // later as orphaned.
    walk.overflow_pages.insert(q);
    // Each page counts a full chunk, whatever part of it the value uses. With chunk C and length
    // 2.5C, three pages give 3C and pass. Four pages give 4C, which is at least C beyond the
    // length and is reported as leaked.
    collected += page::kOverflowChunk;
    q = page::load_u32(image.value()->data() + page::kOverflowNextOffset);
  }
  // After a break, collected covers only part of the chain, so the length checks would only add a
  // second, misleading line.
  if (!clean) return;
  if (collected < length) {
    walk.violations.push_back(
        fmt::format("overflow chain starting at page {}: collected {} bytes < declared {}", first,
                    collected, length));
    return;
  }
  if (collected - length >= page::kOverflowChunk) {
    walk.violations.push_back(fmt::format(
        "overflow chain starting at page {}: {} bytes exceeds declared {} by a full page "
        "(leaked overflow pages)",
        first, collected, length));
    return;
  }
  // Reassembling the value would read the same pages again and take min(chunk, what is
  // left) bytes of each: with every page readable, no cycle, and the length within the
  // chain's last page (both checked above), it yields exactly `length` bytes, so the chain
  // as read is the whole check.
}

// Takes the next key of the walk's global sequence.
void note_key(Walk& walk, std::int64_t k) {
  // Only the first place where the sequence fails to ascend is kept. last_key still advances on
  // each key, so every key is compared with its direct predecessor. Example: keys 5, 9, 7 record
  // position 2 with key[1]=9 and key[2]=7.
  if (walk.last_key && k <= *walk.last_key && !walk.order_violation) {
    const std::uint64_t i = walk.key_count;
    walk.order_violation = fmt::format(
        "cross-page key ordering violation: global key sequence not strictly ascending at "
        "position {} (key[{}]={}, key[{}]={})",
        i, i - 1, *walk.last_key, i, k);
  }
  walk.last_key = k;
  ++walk.key_count;
}

// Checks one leaf against the bounds [lower, upper) set by its ancestors' separators. It also
// feeds each key into the global sequence and follows each spilled cell's overflow chain.
void check_leaf(pager::Pager& pager, Walk& walk, std::uint32_t p, page::PageView image,
                std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
  // The leaf and its sibling link are recorded before the header is decoded, so check_leaf_chain
  // still sees leaves whose cells cannot be read.
  walk.leaves.push_back(p);
  auto sibling = page::get_sibling(image);
  walk.siblings.push_back(sibling.ok() ? std::optional<std::uint32_t>(sibling.value())
                                       : std::nullopt);
  auto header = page::read_leaf_header(image);
  if (!header.ok()) {
    walk.violations.push_back(fmt::format("page {}: {}", p, header.error().display()));
    return;
  }
  std::optional<std::int64_t> previous;
  for (std::size_t i = 0; i < header.value().cell_count; ++i) {
    // An undecodable cell is reported and skipped, and the rest of the leaf is still checked.
    auto cell = page::read_leaf_cell_raw(image, i, page::kInlineLimit);
    if (!cell.ok()) {
      walk.violations.push_back(
          fmt::format("page {}: cell {} decode error: {}", p, i, cell.error().display()));
      continue;
    }
    const std::int64_t k = cell.value().key;
    if (previous && k <= *previous) {
      walk.violations.push_back(fmt::format(
          "page {}: leaf keys not strictly in order at position {} (keys[{}]={}, keys[{}]={})", p,
          i, i - 1, *previous, i, k));
    }
    previous = k;
    // The lower bound is inclusive and the upper bound exclusive: a key equal to the separator on
    // its left belongs to this subtree.
    if (lower && k < *lower) {
      walk.violations.push_back(
          fmt::format("page {}: leaf key {} below subtree lower bound {} (misrouting separator)", p,
                      k, *lower));
    }
    if (upper && k >= *upper) {
      walk.violations.push_back(
          fmt::format("page {}: leaf key {} at/above subtree upper bound {} (misrouting separator)",
                      p, k, *upper));
    }
    // Keys that broke a bound still enter the global sequence, so one bad key can also produce a
    // cross-page ordering line.
    note_key(walk, k);
    if (!cell.value().spilled) continue;
    auto first = page::read_spilled_pointer(image, cell.value().body_offset);
    if (!first.ok()) {
      walk.violations.push_back(fmt::format("page {}: cell {} overflow pointer read error: {}", p,
                                            i, first.error().display()));
      continue;
    }
    check_overflow_chain(pager, walk, first.value(), cell.value().payload_len);
  }
}

// Checks one interior page, then walks each child with the key range its separators allow. Returns
// one more than the leaf depth of its children, or none when no child could be walked.
std::optional<std::size_t> check_interior(pager::Pager& pager, Walk& walk, std::uint32_t p,
                                          page::PageView image, std::optional<std::int64_t> lower,
                                          std::optional<std::int64_t> upper) {
  auto decoded = page::read_interior_node(image);
  if (!decoded.ok()) {
    walk.violations.push_back(
        fmt::format("page {}: interior decode error: {}", p, decoded.error().display()));
    return std::nullopt;
  }
  const page::InteriorNode& node = decoded.value();
  // A mismatch is reported but not fatal: the loop below still walks every child that is listed.
  if (node.children.size() != node.keys.size() + 1) {
    walk.violations.push_back(fmt::format("page {}: interior child count {} != len(keys)+1 ({})", p,
                                          node.children.size(), node.keys.size() + 1));
  }
  // Separators must strictly ascend. Starting at 1 makes empty and single-key nodes pass
  // trivially.
  for (std::size_t i = 1; i < node.keys.size(); ++i) {
    if (node.keys[i] <= node.keys[i - 1]) {
      walk.violations.push_back(fmt::format(
          "page {}: interior keys not strictly in order at position {} (keys[{}]={}, keys[{}]={})",
          p, i, i - 1, node.keys[i - 1], i, node.keys[i]));
    }
  }
  std::optional<std::size_t> depth;
  bool depth_reported = false;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    // With keys [10, 20], child 0 gets [lower, 10), child 1 gets [10, 20) and child 2 gets [20,
    // upper). The outer children inherit the parent's own bounds.
    const auto lo = i == 0 ? lower : std::optional<std::int64_t>(node.keys[i - 1]);
    const auto hi = i < node.keys.size() ? std::optional<std::int64_t>(node.keys[i]) : upper;
    const auto d = walk_tree(pager, walk, node.children[i], lo, hi, p);
    // Subtrees that could not be walked take no part in the depth comparison.
    if (!d) continue;
    if (!depth) {
      depth = d;
    } else if (*d != *depth && !depth_reported) {
      walk.violations.push_back(fmt::format(
          "page {}: subtrees have leaves at different depths ({} vs {})", p, *depth, *d));
      depth_reported = true;
    }
  }
  if (!depth) return std::nullopt;
  return *depth + 1;
}

// Follows right_sibling from the first leaf; the chain must list the walk's leaves. While
// it does, the links come from the walk; a page off that path is read.
void check_leaf_chain(pager::Pager& pager, Walk& walk) {
  // With no leaf recorded, there is no starting point for the chain.
  if (walk.leaves.empty()) return;
  std::vector<std::uint32_t> chain;
  std::unordered_set<std::uint32_t> seen;
  // Reserving for the expected number of leaves avoids rehashing on a sound chain. Longer chains
  // still work.
  seen.reserve(walk.leaves.size());
  bool clean = true;
  for (std::uint32_t p = walk.leaves.front(); p != 0;) {
    if (p > walk.db_size) {
      walk.violations.push_back(fmt::format(
          "leaf sibling link points to out-of-range page {} (db_size={})", p, walk.db_size));
      clean = false;
      break;
    }
    if (!seen.insert(p).second) {
      walk.violations.push_back(fmt::format("leaf sibling chain cycle: page {} visited twice", p));
      clean = false;
      break;
    }
    const std::size_t at = chain.size();
    chain.push_back(p);
    // While the chain matches the walk position by position, the sibling link kept during the walk
    // is reused. A diverging page, or one whose link could not be read then, is read from the
    // pager.
    if (at < walk.leaves.size() && walk.leaves[at] == p && walk.siblings[at]) {
      p = *walk.siblings[at];
      continue;
    }
    auto image = pager.read_page(p);
    if (!image.ok()) {
      walk.violations.push_back(
          fmt::format("leaf {}: sibling read error: {}", p, image.error().display()));
      clean = false;
      break;
    }
    auto next = page::get_sibling(*image.value());
    if (!next.ok()) {
      walk.violations.push_back(
          fmt::format("leaf {}: sibling read error: {}", p, next.error().display()));
      clean = false;
      break;
    }
    p = next.value();
  }
  // The orders are compared only when the chain ended normally at 0. After a break, a second line
  // about the partial chain would only repeat the first.
  if (clean && chain != walk.leaves) {
    walk.violations.push_back(fmt::format(
        "leaf sibling chain order does not match tree-walk order: sibling={}, tree-walk={}",
        ordered_list_text(chain), ordered_list_text(walk.leaves)));
  }
}

// std::set_intersection needs sorted inputs, which std::set iteration provides, and its output is
// sorted as well.
std::vector<std::uint32_t> intersection(const std::set<std::uint32_t>& a,
                                        const std::set<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

std::optional<std::size_t> walk_tree(pager::Pager& pager, Walk& walk, std::uint32_t p,
                                     std::optional<std::int64_t> lower,
                                     std::optional<std::int64_t> upper,
                                     std::optional<std::uint32_t> parent) {
  // Page 0 cannot be a tree page. When a parent is known, it is named so the bad reference can be
  // found.
  if (p == 0 || p > walk.db_size) {
    walk.violations.push_back(
        parent ? fmt::format("page {}: child page {} out of allocated range (db_size={})", *parent,
                             p, walk.db_size)
               : fmt::format("page {}: page number out of allocated range (db_size={})", p,
                             walk.db_size));
    return std::nullopt;
  }
  // The page is marked before it is read. A second reference to it returns none, so the parent's
  // depth check ignores that branch instead of walking it twice.
  if (!walk.tree_pages.insert(p).second) {
    walk.violations.push_back(
        fmt::format("page {}: referenced more than once (cycle or double-reference)", p));
    return std::nullopt;
  }
  auto image = pager.read_page(p);
  if (!image.ok()) {
    walk.violations.push_back(fmt::format("page {}: read error: {}", p, image.error().display()));
    return std::nullopt;
  }
  const page::PageView view = *image.value();
  auto kind = page::page_kind(view);
  if (!kind.ok()) {
    walk.violations.push_back(fmt::format("page {}: {}", p, kind.error().display()));
    return std::nullopt;
  }
  if (kind.value() == page::PageKind::Leaf) {
    check_leaf(pager, walk, p, view, lower, upper);
    // A leaf is depth 1, and each interior level adds one in check_interior.
    return 1;
  }
  return check_interior(pager, walk, p, view, lower, upper);
}

Result<std::vector<std::string>> check_integrity_with_reserved(
    pager::Pager& pager, std::uint32_t root, std::span<const std::uint32_t> reserved) {
  Walk walk;
  // ZV_TRY propagates a failed header read as the function's error, the only case where the caller
  // gets no list.
  walk.db_size = ZV_TRY(pager.read_header_u32(page::kDbSizeOffset));
  const std::uint32_t freelist_count = ZV_TRY(pager.read_header_u32(page::kFreelistCountOffset));
  std::vector<std::string>& out = walk.violations;

  const std::uint32_t physical = ZV_TRY(pager.physical_page_count());
  // Pages stored beyond db_size are reported, but they are not swept below.
  if (physical > walk.db_size) {
    out.push_back(fmt::format(
        "file has {} pages but header db_size={}: {} trailing pages past the recorded extent",
        physical, walk.db_size, physical - walk.db_size));
  }
  // A header claiming more pages than the store holds is reported once; the page sweep
  // stops at what exists instead of listing (or hanging on) pages that were never written.
  const std::uint32_t extent = ZV_TRY(pager.readable_extent());
  // The orphan sweep stops at whichever is smaller, the recorded size or the readable extent.
  const std::uint32_t sweep_end = std::min(walk.db_size, extent);
  if (extent < walk.db_size) {
    out.push_back(fmt::format(
        "header db_size={} exceeds the {} pages the store holds: {} missing pages not swept",
        walk.db_size, extent, walk.db_size - extent));
  }
  // db_size 0 leaves no valid page number, so every later check is skipped.
  if (walk.db_size == 0) {
    out.push_back(fmt::format("db_size={}: invalid (must be >= 1)", walk.db_size));
    return std::move(out);
  }
  // A root out of range skips the tree walk. The freelist, count and sweep checks still run, and
  // the sweep then reports every unreserved, non-free page as orphaned.
  if (root == 0 || root > walk.db_size) {
    out.push_back(fmt::format("page {}: root page number out of allocated range (db_size={})", root,
                              walk.db_size));
  } else {
    walk_tree(pager, walk, root, std::nullopt, std::nullopt, std::nullopt);
  }

  std::set<std::uint32_t> free_pages;
  // A corrupt freelist leaves free_pages empty, so its pages may also surface as orphans in the
  // sweep.
  auto freelist = freelist::freelist_pages(pager);
  if (!freelist.ok()) {
    out.push_back(fmt::format("freelist corruption: {}", freelist.error().display()));
  } else {
    free_pages.insert(freelist.value().begin(), freelist.value().end());
  }

  // The single cross-page ordering line is added here, after any freelist error and before the
  // sibling-chain line.
  if (walk.order_violation) out.push_back(*walk.order_violation);

  check_leaf_chain(pager, walk);

  // Each pair of the three page sets must be disjoint. The overlapping pages are listed in
  // ascending order.
  if (auto both = intersection(walk.tree_pages, free_pages); !both.empty()) {
    out.push_back(fmt::format("pages on both the live tree and the freelist: {}", list_text(both)));
  }
  if (auto both = intersection(walk.tree_pages, walk.overflow_pages); !both.empty()) {
    out.push_back(
        fmt::format("pages are both B-tree nodes and overflow pages: {}", list_text(both)));
  }
  if (auto both = intersection(free_pages, walk.overflow_pages); !both.empty()) {
    out.push_back(
        fmt::format("pages are both on the freelist and overflow pages: {}", list_text(both)));
  }
  // The count is compared only when the freelist could be read, since otherwise there is no actual
  // size.
  if (freelist.ok() && freelist_count != freelist.value().size()) {
    out.push_back(
        fmt::format("freelist count mismatch: header says {}, actual freelist has {} pages",
                    freelist_count, freelist.value().size()));
  }

  const std::set<std::uint32_t> reserved_set(reserved.begin(), reserved.end());
  // The sweep starts at page 2, so page 1 is never reported as orphaned. Pages in reserved_set are
  // accepted without any check.
  for (std::uint32_t p = 2; p <= sweep_end; ++p) {
    if (walk.tree_pages.count(p) || walk.overflow_pages.count(p) || free_pages.count(p) ||
        reserved_set.count(p)) {
      continue;
    }
    out.push_back(
        fmt::format("page {}: allocated but not reachable from the tree and not on the freelist "
                    "(orphaned page)",
                    p));
  }
  return std::move(out);
}

}  // namespace kelvobrain::check
