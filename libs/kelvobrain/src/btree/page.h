#pragma once
// The B-tree page codec: encoders and decoders of leaf and interior pages and their cells,
// on page images (never through the pager). The byte layout is in kelvobrain/format.h,
// whose names are visible here as page::kPageSize and so on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvobrain/codec.h"
#include "kelvobrain/error.h"
#include "kelvobrain/format.h"

namespace kelvobrain::btree::page {

using namespace format;  // the layout constants, big-endian access and checksums
using CellRef = std::span<const std::uint8_t>;

enum class PageKind : std::uint8_t { Interior = 5, Leaf = 13 };

// ---- B-tree pages ----
Result<PageKind> page_kind(PageView page);

struct LeafHeader {
  std::uint16_t cell_count;
  std::uint16_t content_start;
};
Result<LeafHeader> read_leaf_header(PageView page);
Result<std::uint32_t> get_sibling(PageView page);

Result<std::size_t> leaf_cell_ptr(PageView page, std::size_t index);

struct LeafCellRaw {
  std::int64_t key;
  std::uint64_t payload_len;
  std::size_t body_offset;
  bool spilled;  // payload_len > inline limit: the body is a u32 first overflow page
};
Result<LeafCellRaw> read_leaf_cell_raw(PageView page, std::size_t index, std::size_t inline_limit);
Result<std::uint32_t> read_spilled_pointer(PageView page, std::size_t offset);
// The exact bytes of cell i (header varints and body).
Result<CellRef> raw_leaf_cell_bytes(PageView page, std::size_t index, std::size_t inline_limit);
// The raw bytes of every cell, in order (one pass; the checks of raw_leaf_cell_bytes).
Result<std::vector<CellRef>> raw_leaf_cells(PageView page, std::size_t inline_limit);
// The inline payload of a non-spilled cell, checked to lie inside the page.
Result<CellRef> inline_payload(PageView page, std::size_t index, const LeafCellRaw& cell);
Result<std::vector<std::int64_t>> read_leaf_keys(PageView page, std::size_t inline_limit);
// The key of leaf cell i.
Result<std::int64_t> leaf_key_at(PageView page, std::size_t index);
// Index of the first leaf cell whose key >= key (cell_count when none); binary search that
// decodes only the probed cells.
Result<std::size_t> leaf_lower_bound(PageView page, std::int64_t key);

Bytes encode_inline_cell(std::int64_t key, std::span<const std::uint8_t> payload);
Bytes encode_spilled_cell(std::int64_t key, std::uint64_t total_len,
                          std::uint32_t first_overflow_page);
std::size_t on_page_cell_size(std::int64_t key, std::uint64_t len, std::size_t inline_limit);

// A fresh leaf image holding the cells in order; checksum bytes left zero.
Result<Bytes> write_leaf_from_raw(std::span<const CellRef> cells, std::uint32_t right_sibling);
// In-place edits of packed images: leaf images from write_leaf_from_raw and interior
// images from write_interior_node (or from these edits), which keep cells packed downward
// from kUsableEnd in index order. Each leaves exactly the image the writer would pack from
// the edited cells. The caller has checked the index and that the cell fits
// (cell_fits_packed).
// Puts the inline cell (key, payload) at leaf cell index.
void insert_inline_cell_in_place(Bytes& page, std::size_t index, std::int64_t key,
                                 std::span<const std::uint8_t> payload);
// Puts the interior cell (child, key) at index.
void insert_interior_cell_in_place(Bytes& page, std::size_t index, std::uint32_t child,
                                   std::int64_t key);
// Sets child i of a packed interior image (i == cell count: the rightmost child).
void set_interior_child_in_place(Bytes& page, std::size_t index, std::uint32_t child);
// The index of the first child equal to `child` on a packed interior image.
std::optional<std::size_t> find_interior_child(PageView packed_interior, std::uint32_t child);
// Whether a packed image has room for one more cell of cell_size bytes.
bool cell_fits_packed(PageView packed, std::size_t cell_size);

struct InteriorNode {
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> children;  // keys.size() + 1
};
Result<InteriorNode> read_interior_node(PageView page);
Result<Bytes> write_interior_node(std::span<const std::int64_t> keys,
                                  std::span<const std::uint32_t> children);
// The child to descend into for key (the number of separators <= key) and its index;
// binary search that decodes only the probed cells.
struct ChildChoice {
  std::size_t index;
  std::uint32_t page;
};
Result<ChildChoice> interior_child_for(PageView page, std::int64_t key);
// Child i of an interior page (i == cell count gives rightmost_child).
Result<std::uint32_t> interior_child_at(PageView page, std::size_t index);
std::size_t interior_used_bytes(std::span<const std::int64_t> keys);
bool interior_fits(std::span<const std::int64_t> keys);

}  // namespace kelvobrain::btree::page
