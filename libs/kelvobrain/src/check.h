#pragma once
// Integrity check: walks one tree and the whole page space of the store and reports every
// structural violation as a line of text (empty = sound). Read and decode problems of
// single pages become lines too and the walk goes on with what can still be read; the
// store is never modified.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kelvobrain/error.h"
#include "kelvobrain/pager.h"

namespace kelvobrain::check {

// Violations of the tree at root and of the page accounting, where `reserved` pages belong
// to the store but not to the tree. Fails only when the header cannot be read.
Result<std::vector<std::string>> check_integrity_with_reserved(
    pager::Pager& pager, std::uint32_t root, std::span<const std::uint32_t> reserved);

// What the recursive walk collects. Every page is read once: what the checks after the
// walk need of a page (a leaf's sibling link, the keys' global order) is kept as it passes.
struct Walk {
  std::uint32_t db_size = 0;
  std::set<std::uint32_t> tree_pages;
  std::set<std::uint32_t> overflow_pages;
  std::vector<std::uint32_t> leaves;  // left to right
  // The right_sibling link of each leaf in `leaves`, none when it could not be read.
  std::vector<std::optional<std::uint32_t>> siblings;
  // The keys of all leaves in walk order: how many, the last one, and the first place
  // where they fail to ascend (reported after the freelist).
  std::uint64_t key_count = 0;
  std::optional<std::int64_t> last_key;
  std::optional<std::string> order_violation;
  std::vector<std::string> violations;
};

// Walks the subtree at page_no whose keys must lie in [lower, upper); parent is the
// interior page referencing it (none for the root). Returns the depth of its leaves
// (1 for a leaf), or none when the page could not be walked.
std::optional<std::size_t> walk_tree(pager::Pager& pager, Walk& walk, std::uint32_t page_no,
                                     std::optional<std::int64_t> lower,
                                     std::optional<std::int64_t> upper,
                                     std::optional<std::uint32_t> parent);

}  // namespace kelvobrain::check
