/*
 * Fuzz target that treats arbitrary bytes as a single B-tree page image. Input is zero-padded or
 * cut to kPageSize, and every leaf and interior decoder runs on the result; their errors are
 * ignored. When a leaf's raw cells or an interior node decode, the page is rebuilt from them and
 * decoded again. A rebuilt page that decodes to something different calls std::abort, which the
 * fuzzer reports as a crash.
 */
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz_targets.h"
#include "kelvobrain/btree/page.h"

namespace kelvobrain::fuzz {

namespace page = btree::page;

namespace {

// A cap on the cells and children probed, whatever count the page header claims.
constexpr std::size_t kMaxCellsProbed = 200;

void leaf(page::PageView view) {
  auto header = page::read_leaf_header(view);
  if (!header.ok()) return;
  (void)page::get_sibling(view);
  (void)page::read_leaf_keys(view, page::kInlineLimit);
  for (std::int64_t probe :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40, INT64_MIN, INT64_MAX}) {
    (void)page::leaf_lower_bound(view, probe);
  }
  // A damaged count repeats the same error paths; a few hundred cells reach them all.
  const std::size_t cells = std::min<std::size_t>(header.value().cell_count, kMaxCellsProbed);
  for (std::size_t i = 0; i < cells; ++i) {
    (void)page::leaf_cell_ptr(view, i);
    (void)page::leaf_key_at(view, i);
    (void)page::raw_leaf_cell_bytes(view, i, page::kInlineLimit);
    auto raw = page::read_leaf_cell_raw(view, i, page::kInlineLimit);
    if (!raw.ok()) continue;
    // A spilled cell stores a pointer at body_offset; other cells keep their payload inline.
    if (raw.value().spilled) {
      (void)page::read_spilled_pointer(view, raw.value().body_offset);
    } else {
      (void)page::inline_payload(view, i, raw.value());
    }
  }
  // Cells that decode must rebuild a leaf holding the same cells.
  auto all = page::raw_leaf_cells(view, page::kInlineLimit);
  if (!all.ok()) return;
  auto rebuilt = page::write_leaf_from_raw(all.value(), 0);
  if (!rebuilt.ok()) return;
  auto again = page::raw_leaf_cells(rebuilt.value(), page::kInlineLimit);
  // A rebuilt leaf must decode to the same number of cells, each with identical bytes.
  if (!again.ok() || again.value().size() != all.value().size()) std::abort();
  for (std::size_t i = 0; i < all.value().size(); ++i) {
    if (!std::equal(all.value()[i].begin(), all.value()[i].end(), again.value()[i].begin(),
                    again.value()[i].end())) {
      std::abort();
    }
  }
}

void interior(page::PageView view) {
  auto node = page::read_interior_node(view);
  // These probes run before the node result is checked, so child lookup also sees pages that fail
  // to decode as interior nodes.
  for (std::int64_t probe : {std::int64_t{0}, std::int64_t{-7}, INT64_MIN, INT64_MAX}) {
    (void)page::interior_child_for(view, probe);
  }
  if (!node.ok()) return;
  // Indices run from 0 through keys.size() inclusive, one more than the number of keys, capped at
  // kMaxCellsProbed.
  for (std::size_t i = 0; i <= node.value().keys.size() && i < kMaxCellsProbed; ++i) {
    (void)page::interior_child_at(view, i);
  }
  (void)page::interior_used_bytes(node.value().keys);
  auto rebuilt = page::write_interior_node(node.value().keys, node.value().children);
  if (!rebuilt.ok()) return;
  auto again = page::read_interior_node(rebuilt.value());
  // Rebuilding must keep the keys and children exactly; any difference aborts.
  if (!again.ok() || again.value().keys != node.value().keys ||
      again.value().children != node.value().children) {
    std::abort();
  }
}

}  // namespace

void run_page(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> image(page::kPageSize, 0);
  // Copies at most one page; a shorter input leaves the rest zero.
  std::copy_n(data, std::min(size, image.size()), image.begin());
  const page::PageView view(image);
  (void)page::verify_checksum(view, 2);
  (void)page::read_u16(view, size % page::kPageSize);
  (void)page::read_u32(view, size % page::kPageSize);
  auto kind = page::page_kind(view);
  // Both decoders run on every image: callers may reach a page of the wrong kind.
  leaf(view);
  interior(view);
  (void)kind;
}

}  // namespace kelvobrain::fuzz

#ifdef ZAVMIR_LIBFUZZER
// libFuzzer entry, built only when ZAVMIR_LIBFUZZER is defined. It always returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvobrain::fuzz::run_page(data, size);
  return 0;
}
#endif
