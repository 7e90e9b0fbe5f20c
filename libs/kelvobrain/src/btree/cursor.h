#pragma once
// Cursor: one operation on one B-tree (signed 64-bit keys -> opaque byte values). It
// descends from the root, remembers the interior pages it crossed (for splits and
// rebalancing) and reads or rewrites leaves through the pager. Leaves are linked left to
// right by right_sibling, so scans walk the leaf chain. The root page number never changes.
//
// Threads and transactions: a Cursor is a short-lived value used by one thread for one
// operation (it keeps the path of its last descent); make one per operation. Reads may run
// in or out of a transaction. Writes (insert, delete_key) change pages through the pager's
// dirty cache: they belong to the open write transaction if there is one (its rollback
// undoes them), and at most one thread may write a given store at a time.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelvobrain/btree/page.h"
#include "kelvobrain/error.h"
#include "kelvobrain/pager.h"

namespace kelvobrain::btree::cursor {

using codec::Bytes;
using pager::PageRef;

// KELVO_LEAF_MAX_CELLS, read on every call: an unsigned decimal ("+" allowed); 9999 when
// missing or malformed. A leaf never takes a new key in place once it holds that many cells.
std::size_t leaf_max_cells();
inline constexpr std::size_t kNoCellCap = 9999;

// (interior page, child index taken), root first.
using Path = std::vector<std::pair<std::uint32_t, std::size_t>>;

struct FullCell {
  std::int64_t key;
  Bytes value;
};
using KeyValue = std::pair<std::int64_t, Bytes>;

struct LeafPos {
  std::uint32_t page;
  std::size_t index;  // first cell whose key >= the searched key (cell count if none)
  PageRef image;      // the leaf as read by the descent
};

// A value found by Cursor::find. An inline value is viewed inside its leaf image, which
// `image` keeps alive; a spilled value is assembled into `spilled`.
struct FoundValue {
  PageRef image;
  std::span<const std::uint8_t> inline_bytes;
  std::optional<Bytes> spilled;
  std::span<const std::uint8_t> bytes() const {
    return spilled ? std::span<const std::uint8_t>(*spilled) : inline_bytes;
  }
};

enum class Visit : std::uint8_t { Continue, Stop };
using Visitor = std::function<Result<Visit>(std::int64_t key, std::span<const std::uint8_t> value)>;

// The complete value of cell i (following its overflow chain when spilled).
Result<Bytes> payload_of(pager::Pager& pager, page::PageView leaf, std::size_t index);
Result<FullCell> read_full_cell(pager::Pager& pager, page::PageView leaf, std::size_t index);
// Every cell of the leaf with its complete value.
Result<std::vector<FullCell>> read_all_full(pager::Pager& pager, page::PageView leaf);
// The cell for (key, value), writing value to a new overflow chain when it is too long.
Result<Bytes> encode_cell(pager::Pager& pager, std::int64_t key,
                          std::span<const std::uint8_t> value);
// On-page size of a cell whose value has len bytes.
std::size_t cell_size(std::int64_t key, std::uint64_t len);
// Used bytes of a leaf holding cells of the given on-page sizes.
std::size_t leaf_used_bytes(std::size_t count, std::size_t cell_bytes);

// Writes an empty leaf with no sibling to page.
Result<void> init_root_leaf(pager::Pager& pager, std::uint32_t page_no);
// Rewrites only the right_sibling field of a leaf.
Result<void> write_sibling(pager::Pager& pager, std::uint32_t page_no, std::uint32_t sibling);

class Cursor {
 public:
  Cursor(pager::Pager& pager, std::uint32_t root) : pager_(pager), root_(root) {}

  Result<LeafPos> move_to(std::int64_t key);
  Result<std::optional<Bytes>> get(std::int64_t key);
  // As get, without copying an inline value out of its page.
  Result<std::optional<FoundValue>> find(std::int64_t key);
  // Pairs for the keys that exist, ascending; keys must be ascending (duplicates allowed).
  Result<std::vector<KeyValue>> get_many(std::span<const std::int64_t> keys);
  // True when the key was new, false when its value was replaced.
  Result<bool> insert(std::int64_t key, std::span<const std::uint8_t> value);
  // True when a cell was removed.
  Result<bool> delete_key(std::int64_t key);
  Result<std::optional<std::int64_t>> max_key();
  Result<std::uint32_t> leftmost_leaf();
  Result<std::vector<KeyValue>> full_scan();
  // The walk of full_scan handing each pair to the visitor (an inline value as a view of
  // its page) instead of collecting them.
  Result<void> full_scan_with(const Visitor& visitor);
  Result<std::vector<KeyValue>> range_scan(std::int64_t lo, std::int64_t hi);
  Result<void> scan_cells_with(const Visitor& visitor);

  Result<Bytes> payload_of(page::PageView leaf, std::size_t index) {
    return cursor::payload_of(pager_, leaf, index);
  }
  Result<FullCell> read_full_cell(page::PageView leaf, std::size_t index) {
    return cursor::read_full_cell(pager_, leaf, index);
  }
  // Whether a leaf of `count` cells (skipping cell skip_index when set) has room for one
  // more cell (key, value_len), by bytes.
  Result<bool> leaf_has_room_for(page::PageView leaf, std::size_t count,
                                 std::optional<std::size_t> skip_index, std::int64_t key,
                                 std::uint64_t value_len);
  // Rewrites the leaf from its raw cells, with (key, value) put at index (replacing the
  // cell there when replace is set).
  Result<void> rebuild_leaf(std::uint32_t leaf_no, page::PageView leaf, std::size_t index,
                            bool replace, std::int64_t key, std::span<const std::uint8_t> value);
  Result<void> rebuild_leaf_excluding(std::uint32_t leaf_no, std::size_t index);

  const Path& path() const { return path_; }
  std::uint32_t root() const { return root_; }

 private:
  // How walk_cells reads leaves: through the page cache, or as scan reads that leave the
  // cache as it is and feed the cells-visited counter.
  enum class LeafReads : std::uint8_t { Cached, ScanCounted };
  // Visits every cell from the leftmost leaf in key order until the visitor says Stop.
  Result<void> walk_cells(const Visitor& visitor, LeafReads reads);

  // Inserts a new key with an inline value by editing the leaf's image in place when the
  // pager allows it and the cell fits; false (nothing done, pos intact) otherwise.
  Result<bool> insert_new_in_place(LeafPos& pos, std::int64_t key,
                                   std::span<const std::uint8_t> value);
  // As move_to, recording the path in trail_ instead of path_ (no allocation on the usual
  // shallow trees; deeper ones, and the revisit error, take move_to itself).
  Result<LeafPos> find_leaf(std::int64_t key);
  // Makes path_ the path of the last find_leaf.
  void path_from_trail();
  // The leftmost or rightmost leaf and its image, reading each level's page once.
  Result<LeafPos> descend_edge(bool rightmost);

  pager::Pager& pager_;
  std::uint32_t root_;
  Path path_;
  static constexpr std::size_t kTrailDepth = 16;
  std::array<std::pair<std::uint32_t, std::size_t>, kTrailDepth> trail_;
  std::size_t trail_depth_ = 0;
  bool trail_in_path_ = false;  // the last find_leaf took move_to: path_ holds its path
};

}  // namespace kelvobrain::btree::cursor
