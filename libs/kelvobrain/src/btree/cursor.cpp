/*
 * Implements the cursor operations of the B-tree: descents from the fixed root to a leaf, point
 * and batched reads, ordered scans along the leaf sibling chain, and inserts. Each descent records
 * the interior pages it crossed, either in the fixed trail_ array or in path_. Inserts need that
 * path, because a leaf that cannot take a cell goes to split::leaf_split_and_insert with it.
 * Spilled values are read through overflow chains. An insert writes a new value's chain before the
 * leaf image that points to it is rebuilt. Every walk detects a revisited page and reports an
 * integrity error instead of looping.
 */
#include "kelvobrain/btree/cursor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "kelvobrain/btree/overflow.h"
#include "kelvobrain/btree/split.h"

namespace kelvobrain::btree::cursor {

using page::kInlineLimit;
using page::PageKind;
using page::PageView;

namespace {

// A descent longer than the number of pages has met a page twice: the tree is corrupt.
StoreError too_deep(std::uint32_t page_no) {
  return StoreError::integrity(fmt::format("tree descent revisits pages at page {}", page_no));
}

// Raised by the scans when the sibling chain leads back to a leaf already walked in the same scan.
StoreError leaf_chain_cycle(std::uint32_t page_no) {
  return StoreError::integrity(fmt::format("leaf chain cycle at page {}", page_no));
}

}  // namespace

// Parses the variable by hand so that any non-digit, an empty string or an overflow falls back to
// kNoCellCap: "+12" gives 12 and "12a" gives 9999. A value of 0 is accepted, and then every insert
// of a new key goes to the split path.
std::size_t leaf_max_cells() {
  const char* v = std::getenv("KELVO_LEAF_MAX_CELLS");
  if (v == nullptr) return kNoCellCap;
  if (*v == '+') ++v;
  if (*v == '\0') return kNoCellCap;
  std::size_t n = 0;
  for (; *v != '\0'; ++v) {
    if (*v < '0' || *v > '9') return kNoCellCap;
    const std::size_t d = static_cast<std::size_t>(*v - '0');
    // Rejects n when n * 10 + d would exceed size_t's maximum.
    if (n > (std::numeric_limits<std::size_t>::max() - d) / 10) return kNoCellCap;
    n = n * 10 + d;
  }
  return n;
}

std::size_t cell_size(std::int64_t key, std::uint64_t len) {
  return page::on_page_cell_size(key, len, kInlineLimit);
}

// Two bytes per cell on top of the header and the cells themselves: 3 cells of 100 bytes in all
// use kPageHeaderSize + 6 + 100.
std::size_t leaf_used_bytes(std::size_t count, std::size_t cell_bytes) {
  return page::kPageHeaderSize + 2 * count + cell_bytes;
}

// A spilled cell holds only the first overflow page number, and the chain is read for exactly
// payload_len bytes. An inline value is copied out of the page image.
Result<Bytes> payload_of(pager::Pager& pager, PageView leaf, std::size_t index) {
  const page::LeafCellRaw cell = ZV_TRY(page::read_leaf_cell_raw(leaf, index, kInlineLimit));
  if (cell.spilled) {
    const std::uint32_t first = ZV_TRY(page::read_spilled_pointer(leaf, cell.body_offset));
    return overflow::read_overflow_chain(pager, first, cell.payload_len);
  }
  const page::CellRef body = ZV_TRY(page::inline_payload(leaf, index, cell));
  return Bytes(body.begin(), body.end());
}

// Reads the raw cell for its key, and payload_of then reads it again for the value.
Result<FullCell> read_full_cell(pager::Pager& pager, PageView leaf, std::size_t index) {
  const page::LeafCellRaw cell = ZV_TRY(page::read_leaf_cell_raw(leaf, index, kInlineLimit));
  return FullCell{cell.key, ZV_TRY(payload_of(pager, leaf, index))};
}

// Stops at the first cell that fails to read and returns that error. No partial list is returned.
Result<std::vector<FullCell>> read_all_full(pager::Pager& pager, PageView leaf) {
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(leaf));
  std::vector<FullCell> cells;
  cells.reserve(h.cell_count);
  for (std::size_t i = 0; i < h.cell_count; ++i)
    cells.push_back(ZV_TRY(read_full_cell(pager, leaf, i)));
  return cells;
}

// A value of exactly kInlineLimit bytes still stays inline. A longer one has its overflow chain
// written first, and the returned cell holds only its length and first page.
Result<Bytes> encode_cell(pager::Pager& pager, std::int64_t key,
                          std::span<const std::uint8_t> value) {
  if (value.size() <= kInlineLimit) return page::encode_inline_cell(key, value);
  const std::uint32_t first = ZV_TRY(overflow::write_overflow_chain(pager, value));
  return page::encode_spilled_cell(key, value.size(), first);
}

Result<void> init_root_leaf(pager::Pager& pager, std::uint32_t page_no) {
  // An empty cell list with sibling 0, and 0 is what the scans treat as the end of the leaf chain.
  Bytes image = ZV_TRY(page::write_leaf_from_raw({}, 0));
  return pager.write_page(page_no, std::move(image));
}

Result<void> write_sibling(pager::Pager& pager, std::uint32_t page_no, std::uint32_t sibling) {
  const PageRef current = ZV_TRY(pager.read_page(page_no));
  // Copies the current image so that only the four bytes at kSiblingOffset change. Cells and
  // header are left as they are.
  Bytes image = *current;
  page::store_u32(image.data() + page::kSiblingOffset, sibling);
  return pager.write_page(page_no, std::move(image));
}

// ---- Descent ----

Result<LeafPos> Cursor::move_to(std::int64_t key) {
  // path_ is rebuilt on every call, so after a descent it describes only that descent. The revisit
  // check below is a linear scan of it.
  path_.clear();
  path_.reserve(8);
  std::uint32_t page_no = root_;
  for (;;) {
    for (const auto& [visited, child] : path_) {
      if (visited == page_no) return err(too_deep(page_no));
    }
    PageRef image = ZV_TRY(pager_.read_page(page_no));
    const PageKind kind = ZV_TRY(page::page_kind(*image));
    if (kind == PageKind::Leaf) {
      const std::size_t index = ZV_TRY(page::leaf_lower_bound(*image, key));
      // index is the lower bound, so it may equal the cell count or point at a larger key. Callers
      // compare the key themselves.
      return LeafPos{page_no, index, std::move(image)};
    }
    const page::ChildChoice child = ZV_TRY(page::interior_child_for(*image, key));
    // The pair records the child index taken, which the split and rebalance code use as a hint for
    // finding the child in its parent.
    path_.emplace_back(page_no, child.index);
    page_no = child.page;
  }
}

Result<LeafPos> Cursor::find_leaf(std::int64_t key) {
  // trail_depth_ is reset, so the trail always describes only this descent. trail_in_path_ tells
  // path_from_trail whether path_ already holds the path.
  trail_depth_ = 0;
  trail_in_path_ = false;
  std::uint32_t page_no = root_;
  for (;;) {
    const bool revisits =
        std::any_of(trail_.begin(), trail_.begin() + static_cast<std::ptrdiff_t>(trail_depth_),
                    [&](const auto& step) { return step.first == page_no; });
    // On a revisit, or on a descent deeper than kTrailDepth levels, the whole descent is redone by
    // move_to from the root. That rereads the upper pages, fills path_, and reports the revisit
    // error.
    if (revisits || trail_depth_ == kTrailDepth) {
      trail_in_path_ = true;
      return move_to(key);
    }
    PageRef image = ZV_TRY(pager_.read_page(page_no));
    const PageKind kind = ZV_TRY(page::page_kind(*image));
    if (kind == PageKind::Leaf) {
      const std::size_t index = ZV_TRY(page::leaf_lower_bound(*image, key));
      return LeafPos{page_no, index, std::move(image)};
    }
    const page::ChildChoice child = ZV_TRY(page::interior_child_for(*image, key));
    trail_[trail_depth_++] = {page_no, child.index};
    page_no = child.page;
  }
}

// When move_to ran, path_ already holds the path and copying the partial trail over it would lose
// levels.
void Cursor::path_from_trail() {
  if (trail_in_path_) return;
  path_.assign(trail_.begin(), trail_.begin() + static_cast<std::ptrdiff_t>(trail_depth_));
}

// Uses its own visited list rather than path_ or trail_, so it leaves the path of the last descent
// untouched.
Result<LeafPos> Cursor::descend_edge(bool rightmost) {
  std::vector<std::uint32_t> visited;
  std::uint32_t page_no = root_;
  for (;;) {
    if (std::find(visited.begin(), visited.end(), page_no) != visited.end()) {
      return err(too_deep(page_no));
    }
    visited.push_back(page_no);
    PageRef image = ZV_TRY(pager_.read_page(page_no));
    const PageKind kind = ZV_TRY(page::page_kind(*image));
    // The returned index is always 0, whichever edge was taken.
    if (kind == PageKind::Leaf) return LeafPos{page_no, 0, std::move(image)};
    // Going right follows the value get_sibling reads from each interior page. Going left takes
    // child 0.
    page_no =
        rightmost ? ZV_TRY(page::get_sibling(*image)) : ZV_TRY(page::interior_child_at(*image, 0));
  }
}

Result<std::uint32_t> Cursor::leftmost_leaf() { return ZV_TRY(descend_edge(false)).page; }

namespace {

// The largest key under page_no, searching children right to left; used only when the
// rightmost leaf is empty (possible with a cell cap below 2, where a leaf can be left
// without a sibling to merge with).
Result<std::optional<std::int64_t>> max_key_below(pager::Pager& pager, std::uint32_t page_no,
                                                  std::unordered_set<std::uint32_t>& seen) {
  // seen is shared across the whole recursion, so a page reached twice by any route is an error.
  if (!seen.insert(page_no).second) return err(too_deep(page_no));
  const PageRef image = ZV_TRY(pager.read_page(page_no));
  if (ZV_TRY(page::page_kind(*image)) == PageKind::Leaf) {
    const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*image));
    if (h.cell_count == 0) return std::optional<std::int64_t>();
    const page::LeafCellRaw last =
        ZV_TRY(page::read_leaf_cell_raw(*image, h.cell_count - 1u, kInlineLimit));
    return std::optional<std::int64_t>(last.key);
  }
  const page::InteriorNode node = ZV_TRY(page::read_interior_node(*image));
  // Children are tried right to left, and the first non-empty subtree gives the answer. Empty
  // leaves make the search fall back one child leftward.
  for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) {
    const std::optional<std::int64_t> found = ZV_TRY(max_key_below(pager, *child, seen));
    if (found) return found;
  }
  return std::optional<std::int64_t>();
}

}  // namespace

Result<std::optional<std::int64_t>> Cursor::max_key() {
  const LeafPos edge = ZV_TRY(descend_edge(true));
  const PageRef& image = edge.image;
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*image));
  // An empty rightmost leaf means an empty tree only when it is the root. Otherwise the maximum
  // lies in some other leaf, and the tree is searched whole.
  if (h.cell_count == 0) {
    if (edge.page == root_) return std::optional<std::int64_t>();
    std::unordered_set<std::uint32_t> seen;
    return max_key_below(pager_, root_, seen);
  }
  const page::LeafCellRaw last =
      ZV_TRY(page::read_leaf_cell_raw(*image, h.cell_count - 1u, kInlineLimit));
  return std::optional<std::int64_t>(last.key);
}

// ---- Point reads ----

Result<std::optional<Bytes>> Cursor::get(std::int64_t key) {
  // find copies nothing inline, and get then makes the single copy it returns. A spilled value is
  // moved out rather than copied.
  std::optional<FoundValue> found = ZV_TRY(find(key));
  if (!found) return std::optional<Bytes>();
  if (found->spilled) return std::optional<Bytes>(std::move(*found->spilled));
  return std::optional<Bytes>(Bytes(found->inline_bytes.begin(), found->inline_bytes.end()));
}

Result<std::optional<FoundValue>> Cursor::find(std::int64_t key) {
  LeafPos pos = ZV_TRY(find_leaf(key));
  const PageView leaf = *pos.image;
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(leaf));
  // A lower bound past the last cell, or a cell with a larger key, both mean the key is absent.
  if (pos.index >= h.cell_count || ZV_TRY(page::leaf_key_at(leaf, pos.index)) != key) {
    return std::optional<FoundValue>();
  }
  const page::LeafCellRaw cell = ZV_TRY(page::read_leaf_cell_raw(leaf, pos.index, kInlineLimit));
  FoundValue found;
  if (cell.spilled) {
    const std::uint32_t first = ZV_TRY(page::read_spilled_pointer(leaf, cell.body_offset));
    found.spilled = ZV_TRY(overflow::read_overflow_chain(pager_, first, cell.payload_len));
  } else {
    found.inline_bytes = ZV_TRY(page::inline_payload(leaf, pos.index, cell));
    // Only an inline value needs the image kept: inline_bytes points into it, while a spilled
    // value owns its bytes.
    found.image = std::move(pos.image);
  }
  return std::optional<FoundValue>(std::move(found));
}

// Walks the sibling chain from the leaf of the first key, taking every wanted key that the current
// leaf could hold before moving right. The remaining keys fall back to single descents. Each
// distinct key appears at most once in the result.
Result<std::vector<KeyValue>> Cursor::get_many(std::span<const std::int64_t> keys) {
  std::vector<KeyValue> out;
  if (keys.empty()) return out;
  const LeafPos first = ZV_TRY(move_to(keys.front()));
  std::size_t next = 0;  // next wanted key
  // Caps the number of leaves read along the chain. For 2 keys that is 10 leaves, after which the
  // rest go to full descents.
  std::size_t budget = 3 * keys.size() + 4;
  std::uint32_t leaf_no = first.page;
  // Advances past a run of equal wanted keys: with keys {5, 5, 7}, finishing the first 5 moves
  // next to index 2.
  auto skip_duplicates = [&] {
    while (next + 1 < keys.size() && keys[next + 1] == keys[next]) ++next;
    ++next;
  };
  while (next < keys.size() && leaf_no != 0 && budget > 0) {
    --budget;
    const PageRef leaf = ZV_TRY(pager_.read_page_scan(leaf_no));
    const std::vector<std::int64_t> cell_keys = ZV_TRY(page::read_leaf_keys(*leaf, kInlineLimit));
    const std::uint32_t sibling = ZV_TRY(page::get_sibling(*leaf));
    std::size_t from = 0;
    // Only keys not above the leaf's last key can be in this leaf. An empty leaf takes none, and
    // the walk moves on to its sibling.
    while (!cell_keys.empty() && next < keys.size() && keys[next] <= cell_keys.back()) {
      // The search starts at the previous hit, since the wanted keys ascend. It cannot reach end
      // because keys[next] is at most the last cell key.
      const auto it = std::lower_bound(cell_keys.begin() + static_cast<std::ptrdiff_t>(from),
                                       cell_keys.end(), keys[next]);
      from = static_cast<std::size_t>(it - cell_keys.begin());
      if (*it == keys[next]) out.emplace_back(keys[next], ZV_TRY(payload_of(*leaf, from)));
      skip_duplicates();
    }
    leaf_no = sibling;
  }
  // Chain ended or budget spent: the rest by full descents.
  while (next < keys.size()) {
    // get starts each key at the root again through find_leaf.
    const std::int64_t key = keys[next];
    std::optional<Bytes> value = ZV_TRY(get(key));
    if (value) out.emplace_back(key, std::move(*value));
    skip_duplicates();
  }
  return out;
}

// ---- Scans ----

Result<std::vector<KeyValue>> Cursor::full_scan() {
  std::vector<KeyValue> out;
  ZV_TRY(
      full_scan_with([&](std::int64_t key, std::span<const std::uint8_t> value) -> Result<Visit> {
        out.emplace_back(key, Bytes(value.begin(), value.end()));
        return Visit::Continue;
      }));
  return out;
}

Result<void> Cursor::full_scan_with(const Visitor& visitor) {
  // Records the full scan with the pager before walking. The walk then reads leaves through the
  // normal cache.
  pager_.note_full_scan();
  return walk_cells(visitor, LeafReads::Cached);
}

Result<std::vector<KeyValue>> Cursor::range_scan(std::int64_t lo, std::int64_t hi) {
  std::vector<KeyValue> out;
  // An empty range returns before any page is read.
  if (lo > hi) return out;
  const LeafPos pos = ZV_TRY(move_to(lo));
  PageRef leaf = pos.image;
  std::uint32_t leaf_no = pos.page;
  std::size_t start = pos.index;
  std::unordered_set<std::uint32_t> seen;
  for (;;) {
    // seen keeps a sibling chain that loops back from running forever.
    if (!seen.insert(leaf_no).second) return err(leaf_chain_cycle(leaf_no));
    const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*leaf));
    for (std::size_t i = start; i < h.cell_count; ++i) {
      const page::LeafCellRaw cell = ZV_TRY(page::read_leaf_cell_raw(*leaf, i, kInlineLimit));
      // Cells below lo can lie only at the start position of the first leaf. The lower bound
      // normally skips past them.
      if (cell.key < lo) continue;
      // Keys ascend along the chain, so the first key above hi ends the whole scan.
      if (cell.key > hi) return out;
      out.emplace_back(cell.key, ZV_TRY(payload_of(*leaf, i)));
    }
    leaf_no = ZV_TRY(page::get_sibling(*leaf));
    if (leaf_no == 0) return out;
    leaf = ZV_TRY(pager_.read_page(leaf_no));
    start = 0;
  }
}

Result<void> Cursor::scan_cells_with(const Visitor& visitor) {
  return walk_cells(visitor, LeafReads::ScanCounted);
}

// Walks from the leftmost leaf along the sibling chain, handing each cell to the visitor in key
// order. Errors from the visitor or from reads end the walk at once.
Result<void> Cursor::walk_cells(const Visitor& visitor, LeafReads reads) {
  const bool scan = reads == LeafReads::ScanCounted;
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t leaf_no = ZV_TRY(leftmost_leaf());
  while (leaf_no != 0) {
    if (!seen.insert(leaf_no).second) return err(leaf_chain_cycle(leaf_no));
    const PageRef leaf = ZV_TRY(scan ? pager_.read_page_scan(leaf_no) : pager_.read_page(leaf_no));
    const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*leaf));
    for (std::size_t i = 0; i < h.cell_count; ++i) {
      // Counted before the cell is read, so a cell whose read fails is still counted.
      if (scan) pager_.note_cells_visited(1);
      const page::LeafCellRaw cell = ZV_TRY(page::read_leaf_cell_raw(*leaf, i, kInlineLimit));
      Visit verdict;
      if (cell.spilled) {
        // The assembled value lives only for this visitor call. A visitor must copy whatever it
        // keeps.
        const Bytes value = ZV_TRY(payload_of(*leaf, i));
        verdict = ZV_TRY(visitor(cell.key, value));
      } else {
        // Inline values are handed out straight from the page image.
        verdict = ZV_TRY(visitor(cell.key, ZV_TRY(page::inline_payload(*leaf, i, cell))));
      }
      // Stop ends the walk with success, and no further leaf is read.
      if (verdict == Visit::Stop) return {};
    }
    leaf_no = ZV_TRY(page::get_sibling(*leaf));
  }
  return {};
}

// ---- Insert ----

namespace {

// The raw cells of a leaf, their total on-page size and the leaf's sibling.
struct LeafCells {
  std::vector<page::CellRef> raw;
  std::size_t bytes = 0;
  std::uint32_t sibling = 0;
};

// The cells stay views into the leaf image, so that image must outlive the returned struct.
Result<LeafCells> collect_leaf_cells(PageView leaf) {
  LeafCells cells;
  cells.raw = ZV_TRY(page::raw_leaf_cells(leaf, kInlineLimit));
  for (const page::CellRef c : cells.raw) cells.bytes += c.size();
  cells.sibling = ZV_TRY(page::get_sibling(leaf));
  return cells;
}

// Writes the leaf from its collected cells with (key, value) put at index (replacing the
// cell there when replace is set).
Result<void> write_leaf_with(pager::Pager& pager, std::uint32_t leaf_no, LeafCells cells,
                             std::size_t index, bool replace, std::int64_t key,
                             std::span<const std::uint8_t> value) {
  // An insert may target one past the last cell, which appends it. A replace needs an existing
  // cell.
  if (index > cells.raw.size() || (replace && index == cells.raw.size())) {
    return err(StoreError::integrity(fmt::format("leaf {} has no cell {}", leaf_no, index)));
  }
  // Encoding may write an overflow chain before the page is rewritten.
  const Bytes fresh = ZV_TRY(encode_cell(pager, key, value));
  const auto at = cells.raw.begin() + static_cast<std::ptrdiff_t>(index);
  if (replace) {
    *at = fresh;
  } else {
    cells.raw.insert(at, fresh);
  }
  Bytes image = ZV_TRY(page::write_leaf_from_raw(cells.raw, cells.sibling));
  // Marked editable, which is what later lets insert_new_in_place change this page's image
  // directly.
  return pager.write_page(leaf_no, std::move(image), pager::Pager::Editable::Yes);
}

// The largest size_t, never below a cell count, so has_room reads it as no cell to skip.
constexpr std::size_t kNoSkip = static_cast<std::size_t>(-1);

// Whether the cells, without cell `skip` (kNoSkip: none), have room for one more cell.
bool has_room(const LeafCells& cells, std::size_t skip, std::size_t new_size) {
  // Replacing cell skip swaps its size for the new one and keeps the count. For example, skipping
  // a 40-byte cell for a 60-byte cell adds 20 bytes and no slot.
  std::size_t bytes = cells.bytes + new_size;
  std::size_t count = cells.raw.size() + 1;
  if (skip < cells.raw.size()) {
    bytes -= cells.raw[skip].size();
    --count;
  }
  return leaf_used_bytes(count, bytes) <= page::kUsableEnd;
}

}  // namespace

Result<bool> Cursor::leaf_has_room_for(PageView leaf, std::size_t count,
                                       std::optional<std::size_t> skip_index, std::int64_t key,
                                       std::uint64_t value_len) {
  LeafCells cells = ZV_TRY(collect_leaf_cells(leaf));
  // Only a count below the cell total truncates the list, and the byte total is then summed again.
  // A larger count keeps every cell.
  if (count < cells.raw.size()) {
    cells.raw.resize(count);
    cells.bytes = 0;
    for (const page::CellRef c : cells.raw) cells.bytes += c.size();
  }
  return has_room(cells, skip_index.value_or(kNoSkip), cell_size(key, value_len));
}

Result<void> Cursor::rebuild_leaf(std::uint32_t leaf_no, PageView leaf, std::size_t index,
                                  bool replace, std::int64_t key,
                                  std::span<const std::uint8_t> value) {
  return write_leaf_with(pager_, leaf_no, ZV_TRY(collect_leaf_cells(leaf)), index, replace, key,
                         value);
}

Result<void> Cursor::rebuild_leaf_excluding(std::uint32_t leaf_no, std::size_t index) {
  const PageRef leaf = ZV_TRY(pager_.read_page(leaf_no));
  LeafCells cells = ZV_TRY(collect_leaf_cells(*leaf));
  // An index past the end writes the leaf back unchanged.
  if (index < cells.raw.size())
    cells.raw.erase(cells.raw.begin() + static_cast<std::ptrdiff_t>(index));
  Bytes image = ZV_TRY(page::write_leaf_from_raw(cells.raw, cells.sibling));
  return pager_.write_page(leaf_no, std::move(image));
}

Result<bool> Cursor::insert_new_in_place(LeafPos& pos, std::int64_t key,
                                         std::span<const std::uint8_t> value) {
  // Spilled values would need an overflow chain and a rebuilt cell, so they are never inserted in
  // place.
  if (value.size() > kInlineLimit) return false;
  const PageView leaf = *pos.image;
  const std::size_t n = ZV_TRY(page::read_leaf_header(leaf)).cell_count;
  // An existing key must be replaced, not inserted in place. An index past the cell count is
  // refused too.
  if (pos.index > n || (pos.index < n && ZV_TRY(page::leaf_key_at(leaf, pos.index)) == key)) {
    return false;
  }
  // The cell cap and the packed free space are both checked before any edit.
  if (n >= leaf_max_cells() || !page::cell_fits_packed(leaf, cell_size(key, value.size()))) {
    return false;
  }
  // The result reports whether the pager allowed the in-place edit. When it returns false, the
  // image has not been changed.
  return pager_.edit_in_place(pos.page, pos.image, [&](Bytes& image) {
    page::insert_inline_cell_in_place(image, pos.index, key, value);
  });
}

Result<bool> Cursor::insert(std::int64_t key, std::span<const std::uint8_t> value) {
  LeafPos pos = ZV_TRY(find_leaf(key));
  // When the cell went in by an in-place edit, no path is needed, so the trail is never copied.
  if (ZV_TRY(insert_new_in_place(pos, key, value))) return true;
  // From here on, the split may need path_.
  path_from_trail();
  const PageView leaf = *pos.image;
  LeafCells cells = ZV_TRY(collect_leaf_cells(leaf));
  const std::size_t n = cells.raw.size();
  const std::size_t new_size = cell_size(key, value.size());
  // The key is compared again because insert_new_in_place also declines for reasons other than an
  // existing key.
  const bool exists = pos.index < n && ZV_TRY(page::leaf_key_at(leaf, pos.index)) == key;
  if (exists) {
    const page::LeafCellRaw old = ZV_TRY(page::read_leaf_cell_raw(leaf, pos.index, kInlineLimit));
    // The old overflow chain is freed before the new value is written, whichever of the two
    // branches follows.
    if (old.spilled) {
      const std::uint32_t chain = ZV_TRY(page::read_spilled_pointer(leaf, old.body_offset));
      ZV_TRY(overflow::free_overflow_chain(pager_, chain));
    }
    // A replacement checks bytes only, not the cell cap, since the count does not grow.
    if (has_room(cells, pos.index, new_size)) {
      ZV_TRY(write_leaf_with(pager_, pos.page, std::move(cells), pos.index, true, key, value));
    } else {
      // The old cell is removed first, so the split receives the leaf without it and inserts the
      // new pair as a fresh key.
      ZV_TRY(rebuild_leaf_excluding(pos.page, pos.index));
      ZV_TRY(split::leaf_split_and_insert(pager_, path_, pos.page, key, value));
    }
    // false tells the caller the key already existed.
    return false;
  }
  // A new key needs room under both the cell cap and the byte limit.
  if (n < leaf_max_cells() && has_room(cells, kNoSkip, new_size)) {
    ZV_TRY(write_leaf_with(pager_, pos.page, std::move(cells), pos.index, false, key, value));
  } else {
    // Dropping this reference to the leaf's image lets the split edit it in place.
    cells = {};
    pos.image.reset();
    ZV_TRY(split::leaf_split_and_insert(pager_, path_, pos.page, key, value));
  }
  return true;
}

}  // namespace kelvobrain::btree::cursor
