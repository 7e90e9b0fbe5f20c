#include "kelvobrain/btree/cursor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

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

StoreError leaf_chain_cycle(std::uint32_t page_no) {
  return StoreError::integrity(fmt::format("leaf chain cycle at page {}", page_no));
}

Result<std::uint32_t> db_size(pager::Pager& pager) {
  return pager.read_header_u32(page::kDbSizeOffset);
}

// Binary searches over the cell pointers: a descent decodes only the cells it probes.

// The varint at page[pos..], or none when it runs past the page (the checked decoders
// then report the error).
inline std::optional<std::uint64_t> varint_at(PageView page, std::size_t pos) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (pos + i >= page.size()) return std::nullopt;
    const std::uint8_t b = page[pos + i];
    v = (v << 7) | (b & 0x7f);
    if (b < 0x80) return v;
  }
  if (pos + 8 >= page.size()) return std::nullopt;
  return (v << 8) | page[pos + 8];
}

// Cell pointer i of a page holding count cells, when it lies in the usable area.
inline std::optional<std::size_t> cell_ptr_at(PageView page, std::size_t count, std::size_t i) {
  if (i >= count || page::kCellPointersOffset + 2 * count > page.size()) return std::nullopt;
  const std::size_t ptr = page::load_u16(page.data() + page::kCellPointersOffset + 2 * i);
  if (ptr < page::kPageHeaderSize || ptr >= page::kUsableEnd) return std::nullopt;
  return ptr;
}

// Key of leaf cell i.
Result<std::int64_t> leaf_key_at(PageView leaf, std::size_t count, std::size_t i) {
  if (const auto ptr = cell_ptr_at(leaf, count, i)) {
    if (const auto k = varint_at(leaf, *ptr)) return static_cast<std::int64_t>(*k);
  }
  return ZV_TRY(page::read_leaf_cell_raw(leaf, i, kInlineLimit)).key;
}

// Index of the first cell whose key is >= key (the cell count when there is none).
Result<std::size_t> leaf_lower_bound(PageView leaf, std::int64_t key) {
  const std::size_t count = ZV_TRY(page::read_u16(leaf, page::kCellCountOffset));
  std::size_t lo = 0, hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (ZV_TRY(leaf_key_at(leaf, count, mid)) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// (index, page) of the child holding key: the first separator > key, else the rightmost.
Result<std::pair<std::size_t, std::uint32_t>> interior_child_for(PageView node, std::int64_t key) {
  const std::size_t count = ZV_TRY(page::read_u16(node, page::kCellCountOffset));
  auto cell_at = [&](std::size_t i) -> Result<std::size_t> {
    const std::uint16_t ptr = ZV_TRY(page::read_u16(node, page::kCellPointersOffset + 2 * i));
    if (ptr < page::kPageHeaderSize || ptr >= page::kUsableEnd) {
      return err(StoreError::integrity(
          fmt::format("interior cell {} pointer {} outside usable area", i, ptr)));
    }
    return std::size_t{ptr};
  };
  auto key_at = [&](std::size_t i) -> Result<std::int64_t> {
    if (const auto ptr = cell_ptr_at(node, count, i)) {
      if (const auto k = varint_at(node, *ptr + 4)) return static_cast<std::int64_t>(*k);
    }
    const std::size_t ptr = ZV_TRY(cell_at(i));
    return static_cast<std::int64_t>(ZV_TRY(codec::decode_varint(node.data(), node.size(), ptr + 4)).value);
  };
  std::size_t lo = 0, hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (ZV_TRY(key_at(mid)) <= key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == count) return std::pair{lo, ZV_TRY(page::read_u32(node, page::kSiblingOffset))};
  return std::pair{lo, ZV_TRY(page::read_u32(node, ZV_TRY(cell_at(lo))))};
}

// Inserts a new inline cell at index of a packed leaf by shifting the cells after it,
// giving the same image as rebuilding the leaf. False (nothing written) when the value
// spills, the leaf has no room or its cells are not packed as the leaf writer packs them.
Result<bool> insert_in_place(pager::Pager& pager, std::uint32_t leaf_no, PageView leaf,
                             std::size_t index, std::int64_t key,
                             std::span<const std::uint8_t> value) {
  if (value.size() > kInlineLimit || leaf.size() != page::kPageSize) return false;
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(leaf));
  const std::size_t n = h.cell_count;
  if (index > n) return false;
  const std::size_t ptrs = page::kCellPointersOffset;
  std::size_t previous = page::kUsableEnd;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t ptr = page::load_u16(leaf.data() + ptrs + 2 * i);
    if (ptr >= previous) return false;
    previous = ptr;
  }
  if (previous != h.content_start || h.content_start < ptrs + 2 * n) return false;
  const Bytes cell = page::encode_inline_cell(key, value);
  const std::size_t size = cell.size();
  if (h.content_start < ptrs + 2 * (n + 1) + size) return false;
  const std::size_t top =
      index == 0 ? page::kUsableEnd : page::load_u16(leaf.data() + ptrs + 2 * (index - 1));
  Bytes image(leaf.begin(), leaf.end());
  std::uint8_t* p = image.data();
  std::memmove(p + h.content_start - size, p + h.content_start, top - h.content_start);
  std::memcpy(p + top - size, cell.data(), size);
  std::memmove(p + ptrs + 2 * (index + 1), p + ptrs + 2 * index, 2 * (n - index));
  page::store_u16(p + ptrs + 2 * index, static_cast<std::uint16_t>(top - size));
  for (std::size_t i = index + 1; i <= n; ++i) {
    std::uint8_t* at = p + ptrs + 2 * i;
    page::store_u16(at, static_cast<std::uint16_t>(page::load_u16(at) - size));
  }
  page::store_u16(p + page::kCellCountOffset, static_cast<std::uint16_t>(n + 1));
  page::store_u16(p + page::kContentStartOffset, static_cast<std::uint16_t>(h.content_start - size));
  ZV_TRY(pager.write_page(leaf_no, std::move(image)));
  return true;
}

}  // namespace

std::size_t leaf_max_cells() {
  const char* v = std::getenv("KELVO_LEAF_MAX_CELLS");
  if (v == nullptr) return kNoCellCap;
  if (*v == '+') ++v;
  if (*v == '\0') return kNoCellCap;
  std::size_t n = 0;
  for (; *v != '\0'; ++v) {
    if (*v < '0' || *v > '9') return kNoCellCap;
    const std::size_t d = static_cast<std::size_t>(*v - '0');
    if (n > (std::numeric_limits<std::size_t>::max() - d) / 10) return kNoCellCap;
    n = n * 10 + d;
  }
  return n;
}

std::size_t cell_size(std::int64_t key, std::uint64_t len) {
  return page::on_page_cell_size(key, len, kInlineLimit);
}

std::size_t leaf_used_bytes(std::size_t count, std::size_t cell_bytes) {
  return page::kPageHeaderSize + 2 * count + cell_bytes;
}

Result<Bytes> payload_of(pager::Pager& pager, PageView leaf, std::size_t index) {
  const page::LeafCellRaw cell = ZV_TRY(page::read_leaf_cell_raw(leaf, index, kInlineLimit));
  if (cell.spilled) {
    const std::uint32_t first = ZV_TRY(page::read_spilled_pointer(leaf, cell.body_offset));
    return overflow::read_overflow_chain(pager, first, cell.payload_len);
  }
  const page::CellRef body = ZV_TRY(page::inline_payload(leaf, index, cell));
  return Bytes(body.begin(), body.end());
}

Result<FullCell> read_full_cell(pager::Pager& pager, PageView leaf, std::size_t index) {
  const page::LeafCellRaw cell = ZV_TRY(page::read_leaf_cell_raw(leaf, index, kInlineLimit));
  return FullCell{cell.key, ZV_TRY(payload_of(pager, leaf, index))};
}

Result<std::vector<FullCell>> read_all_full(pager::Pager& pager, PageView leaf) {
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(leaf));
  std::vector<FullCell> cells;
  cells.reserve(h.cell_count);
  for (std::size_t i = 0; i < h.cell_count; ++i) cells.push_back(ZV_TRY(read_full_cell(pager, leaf, i)));
  return cells;
}

Result<Bytes> encode_cell(pager::Pager& pager, std::int64_t key,
                          std::span<const std::uint8_t> value) {
  if (value.size() <= kInlineLimit) return page::encode_inline_cell(key, value);
  const std::uint32_t first = ZV_TRY(overflow::write_overflow_chain(pager, value));
  return page::encode_spilled_cell(key, value.size(), first);
}

Result<void> init_root_leaf(pager::Pager& pager, std::uint32_t page_no) {
  Bytes image = ZV_TRY(page::write_leaf_from_raw({}, 0));
  return pager.write_page(page_no, std::move(image));
}

Result<void> write_sibling(pager::Pager& pager, std::uint32_t page_no, std::uint32_t sibling) {
  const PageRef current = ZV_TRY(pager.read_page(page_no));
  Bytes image = *current;
  page::store_u32(image.data() + page::kSiblingOffset, sibling);
  return pager.write_page(page_no, std::move(image));
}

// ---- Descent ----

Result<LeafPos> Cursor::move_to(std::int64_t key) {
  path_.clear();
  const std::uint32_t db = ZV_TRY(db_size(pager_));
  std::uint32_t page_no = root_;
  for (std::size_t depth = 0; depth <= db; ++depth) {
    PageRef image = ZV_TRY(pager_.read_page(page_no));
    const PageKind kind = ZV_TRY(page::page_kind(*image));
    if (kind == PageKind::Leaf) {
      const std::size_t index = ZV_TRY(leaf_lower_bound(*image, key));
      return LeafPos{page_no, index, std::move(image)};
    }
    const auto [child, child_page] = ZV_TRY(interior_child_for(*image, key));
    path_.emplace_back(page_no, child);
    page_no = child_page;
  }
  return err(too_deep(page_no));
}

Result<std::uint32_t> Cursor::descend_edge(bool rightmost) {
  const std::uint32_t db = ZV_TRY(db_size(pager_));
  std::uint32_t page_no = root_;
  for (std::size_t depth = 0; depth <= db; ++depth) {
    const PageRef image = ZV_TRY(pager_.read_page(page_no));
    const PageKind kind = ZV_TRY(page::page_kind(*image));
    if (kind == PageKind::Leaf) return page_no;
    page_no = rightmost ? ZV_TRY(page::get_sibling(*image))
                        : ZV_TRY(page::read_interior_node(*image)).children.front();
  }
  return err(too_deep(page_no));
}

Result<std::uint32_t> Cursor::leftmost_leaf() { return descend_edge(false); }

namespace {

// The largest key under page_no, searching children right to left; used only when the
// rightmost leaf is empty (possible with a cell cap below 2, where a leaf can be left
// without a sibling to merge with).
Result<std::optional<std::int64_t>> max_key_below(pager::Pager& pager, std::uint32_t page_no,
                                                  std::size_t budget) {
  if (budget == 0) return err(too_deep(page_no));
  const PageRef image = ZV_TRY(pager.read_page(page_no));
  if (ZV_TRY(page::page_kind(*image)) == PageKind::Leaf) {
    const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*image));
    if (h.cell_count == 0) return std::optional<std::int64_t>();
    const page::LeafCellRaw last =
        ZV_TRY(page::read_leaf_cell_raw(*image, h.cell_count - 1u, kInlineLimit));
    return std::optional<std::int64_t>(last.key);
  }
  const page::InteriorNode node = ZV_TRY(page::read_interior_node(*image));
  for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) {
    const std::optional<std::int64_t> found = ZV_TRY(max_key_below(pager, *child, budget - 1));
    if (found) return found;
  }
  return std::optional<std::int64_t>();
}

}  // namespace

Result<std::optional<std::int64_t>> Cursor::max_key() {
  const std::uint32_t leaf = ZV_TRY(descend_edge(true));
  const PageRef image = ZV_TRY(pager_.read_page(leaf));
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*image));
  if (h.cell_count == 0) {
    if (leaf == root_) return std::optional<std::int64_t>();
    return max_key_below(pager_, root_, ZV_TRY(db_size(pager_)) + 1u);
  }
  const page::LeafCellRaw last =
      ZV_TRY(page::read_leaf_cell_raw(*image, h.cell_count - 1u, kInlineLimit));
  return std::optional<std::int64_t>(last.key);
}

// ---- Point reads ----

Result<std::optional<Bytes>> Cursor::get(std::int64_t key) {
  const LeafPos pos = ZV_TRY(move_to(key));
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*pos.image));
  if (pos.index < h.cell_count) {
    const page::LeafCellRaw cell =
        ZV_TRY(page::read_leaf_cell_raw(*pos.image, pos.index, kInlineLimit));
    if (cell.key == key) return std::optional<Bytes>(ZV_TRY(payload_of(*pos.image, pos.index)));
  }
  return std::optional<Bytes>();
}

Result<std::vector<KeyValue>> Cursor::get_many(std::span<const std::int64_t> keys) {
  std::vector<KeyValue> out;
  if (keys.empty()) return out;
  const LeafPos first = ZV_TRY(move_to(keys.front()));
  std::size_t next = 0;  // next wanted key
  std::size_t budget = 3 * keys.size() + 4;
  std::uint32_t leaf_no = first.page;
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
    while (!cell_keys.empty() && next < keys.size() && keys[next] <= cell_keys.back()) {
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
    const std::int64_t key = keys[next];
    std::optional<Bytes> value = ZV_TRY(get(key));
    if (value) out.emplace_back(key, std::move(*value));
    skip_duplicates();
  }
  return out;
}

// ---- Scans ----

Result<std::vector<KeyValue>> Cursor::full_scan() {
  pager_.note_full_scan();
  std::vector<KeyValue> out;
  const std::uint32_t db = ZV_TRY(db_size(pager_));
  std::uint32_t leaf_no = ZV_TRY(leftmost_leaf());
  for (std::uint32_t hops = 0; leaf_no != 0; ++hops) {
    if (hops > db) return err(leaf_chain_cycle(leaf_no));
    const PageRef leaf = ZV_TRY(pager_.read_page(leaf_no));
    const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*leaf));
    for (std::size_t i = 0; i < h.cell_count; ++i) {
      FullCell c = ZV_TRY(read_full_cell(*leaf, i));
      out.emplace_back(c.key, std::move(c.value));
    }
    leaf_no = ZV_TRY(page::get_sibling(*leaf));
  }
  return out;
}

Result<std::vector<KeyValue>> Cursor::range_scan(std::int64_t lo, std::int64_t hi) {
  std::vector<KeyValue> out;
  if (lo > hi) return out;
  const std::uint32_t db = ZV_TRY(db_size(pager_));
  const LeafPos pos = ZV_TRY(move_to(lo));
  PageRef leaf = pos.image;
  std::uint32_t leaf_no = pos.page;
  std::size_t start = pos.index;
  for (std::uint32_t hops = 0;; ++hops) {
    if (hops > db) return err(leaf_chain_cycle(leaf_no));
    const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*leaf));
    for (std::size_t i = start; i < h.cell_count; ++i) {
      const page::LeafCellRaw cell = ZV_TRY(page::read_leaf_cell_raw(*leaf, i, kInlineLimit));
      if (cell.key < lo) continue;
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
  const std::uint32_t db = ZV_TRY(db_size(pager_));
  std::uint32_t leaf_no = ZV_TRY(leftmost_leaf());
  for (std::uint32_t hops = 0; leaf_no != 0; ++hops) {
    if (hops > db) return err(leaf_chain_cycle(leaf_no));
    const PageRef leaf = ZV_TRY(pager_.read_page_scan(leaf_no));
    const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*leaf));
    for (std::size_t i = 0; i < h.cell_count; ++i) {
      pager_.note_cells_visited(1);
      const page::LeafCellRaw cell = ZV_TRY(page::read_leaf_cell_raw(*leaf, i, kInlineLimit));
      Visit verdict;
      if (cell.spilled) {
        const Bytes value = ZV_TRY(payload_of(*leaf, i));
        verdict = ZV_TRY(visitor(cell.key, value));
      } else {
        // Inline values are handed out straight from the page image.
        verdict = ZV_TRY(visitor(cell.key, ZV_TRY(page::inline_payload(*leaf, i, cell))));
      }
      if (verdict == Visit::Stop) return {};
    }
    leaf_no = ZV_TRY(page::get_sibling(*leaf));
  }
  return {};
}

// ---- Insert ----

Result<bool> Cursor::leaf_has_room_for(PageView leaf, std::size_t count,
                                       std::optional<std::size_t> skip_index, std::int64_t key,
                                       std::uint64_t value_len) {
  std::size_t bytes = cell_size(key, value_len);
  for (std::size_t i = 0; i < count; ++i) {
    if (skip_index && *skip_index == i) continue;
    bytes += ZV_TRY(page::raw_leaf_cell_bytes(leaf, i, kInlineLimit)).size();
  }
  const std::size_t cells = skip_index ? count : count + 1;
  return leaf_used_bytes(cells, bytes) <= page::kUsableEnd;
}

Result<void> Cursor::rebuild_leaf(std::uint32_t leaf_no, PageView leaf, std::size_t index,
                                  bool replace, std::int64_t key,
                                  std::span<const std::uint8_t> value) {
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(leaf));
  const std::uint32_t sibling = ZV_TRY(page::get_sibling(leaf));
  std::vector<page::CellRef> cells;
  cells.reserve(h.cell_count + 1u);
  for (std::size_t i = 0; i < h.cell_count; ++i) {
    cells.push_back(ZV_TRY(page::raw_leaf_cell_bytes(leaf, i, kInlineLimit)));
  }
  const Bytes fresh = ZV_TRY(encode_cell(pager_, key, value));
  const auto at = cells.begin() + static_cast<std::ptrdiff_t>(index);
  if (replace) {
    *at = fresh;
  } else {
    cells.insert(at, fresh);
  }
  Bytes image = ZV_TRY(page::write_leaf_from_raw(cells, sibling));
  return pager_.write_page(leaf_no, std::move(image));
}

Result<void> Cursor::rebuild_leaf_excluding(std::uint32_t leaf_no, std::size_t index) {
  const PageRef leaf = ZV_TRY(pager_.read_page(leaf_no));
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(*leaf));
  const std::uint32_t sibling = ZV_TRY(page::get_sibling(*leaf));
  std::vector<page::CellRef> cells;
  cells.reserve(h.cell_count);
  for (std::size_t i = 0; i < h.cell_count; ++i) {
    if (i != index) cells.push_back(ZV_TRY(page::raw_leaf_cell_bytes(*leaf, i, kInlineLimit)));
  }
  Bytes image = ZV_TRY(page::write_leaf_from_raw(cells, sibling));
  return pager_.write_page(leaf_no, std::move(image));
}

Result<bool> Cursor::insert(std::int64_t key, std::span<const std::uint8_t> value) {
  const LeafPos pos = ZV_TRY(move_to(key));
  const PageView leaf = *pos.image;
  const page::LeafHeader h = ZV_TRY(page::read_leaf_header(leaf));
  const std::size_t n = h.cell_count;
  bool exists = false;
  page::LeafCellRaw old{};
  if (pos.index < n) {
    old = ZV_TRY(page::read_leaf_cell_raw(leaf, pos.index, kInlineLimit));
    exists = old.key == key;
  }
  if (exists) {
    if (old.spilled) {
      const std::uint32_t chain = ZV_TRY(page::read_spilled_pointer(leaf, old.body_offset));
      ZV_TRY(overflow::free_overflow_chain(pager_, chain));
    }
    if (ZV_TRY(leaf_has_room_for(leaf, n, pos.index, key, value.size()))) {
      ZV_TRY(rebuild_leaf(pos.page, leaf, pos.index, /*replace=*/true, key, value));
    } else {
      ZV_TRY(rebuild_leaf_excluding(pos.page, pos.index));
      ZV_TRY(split::leaf_split_and_insert(pager_, path_, pos.page, key, value));
    }
    return false;
  }
  if (n < leaf_max_cells() && ZV_TRY(insert_in_place(pager_, pos.page, leaf, pos.index, key, value))) {
    return true;
  }
  if (n < leaf_max_cells() && ZV_TRY(leaf_has_room_for(leaf, n, std::nullopt, key, value.size()))) {
    ZV_TRY(rebuild_leaf(pos.page, leaf, pos.index, /*replace=*/false, key, value));
  } else {
    ZV_TRY(split::leaf_split_and_insert(pager_, path_, pos.page, key, value));
  }
  return true;
}

}  // namespace kelvobrain::btree::cursor
