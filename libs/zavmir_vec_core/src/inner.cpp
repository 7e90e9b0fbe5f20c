/*
 * Implements the exact cosine index over one shared slot numbering: labels_, deleted_ and the
 * block store all use the same slot index, and slot_map_ maps each label to its slot. Adding
 * resolves every label to a slot first: an existing label's slot is reused and revived, and a new
 * label gets a slot appended at the end. The rows are then normalised into the block store one
 * block at a time. Searching normalises the query and scans blocks in order, offering only live
 * slots to a TopK; large indexes are split into chunks whose results are merged. Loading must go
 * begin_load, then store_loaded for every vector, then finish_load, which rebuilds the label map.
 */
#include "zavmir_vec_core/inner.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/fault.h"
#include "zavmir_vec_core/blocks.h"
#include "zavmir_vec_core/kernels.h"
#include "zavmir_vec_core/top_k.h"

namespace zavmir_vec_core {
namespace {

// Normalising batches at least this large is spread over the thread pool.
constexpr std::size_t kParallelAddRows = 4096;
// Blocks scored per kernel call in a scan: 1024 slots, a 4 KiB distance buffer.
constexpr std::size_t kScanBlocks = 64;

std::string label_text(std::int64_t label) { return std::to_string(label); }

}  // namespace

// Doubles from 1 until the value exceeds n: n=4 gives 1, 2, 4, 8 and returns 8, and n=0 gives 1.
// For n of 2^63 or more the shift wraps to 0, and the result is UINT64_MAX.
std::uint64_t grown_capacity(std::uint64_t n) {
  std::uint64_t cap = 1;
  while (cap <= n && cap != 0) cap <<= 1;
  return cap == 0 ? UINT64_MAX : cap;
}

std::string dim_too_large(std::uint64_t dim) {
  return "dim " + std::to_string(dim) + " is too large (at most " + std::to_string(kMaxDim) + ")";
}

support::Result<Inner, VecError> Inner::create(std::uint64_t dim, std::uint64_t max_elements) {
  return create(dim, max_elements, max_elements);
}

support::Result<Inner, VecError> Inner::create(std::uint64_t dim, std::uint64_t max_elements,
                                               std::uint64_t reserve) {
  if (dim > kMaxDim) return support::err(VecError::value(dim_too_large(dim)));
  Inner inner(dim);
  inner.max_elements_ = max_elements;
  // The reservation never exceeds the capacity, so create(dim, 10, 1000) reserves only 10 slots.
  reserve = std::min(reserve, max_elements);
  // The reservation only saves reallocations: a capacity too large to reserve is still a
  // valid bound, and the storage then grows as slots arrive.
  try {
    inner.vectors_.reserve(reserve);
    inner.labels_.reserve(reserve);
    inner.deleted_.reserve(reserve);
    inner.slot_map_.reserve(reserve);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return inner;
}

// find_or_insert offers n, the next free slot, as the slot for an unseen label. A label already
// present keeps its old slot and has its deletion flag cleared, so adding a deleted label again
// revives it. Vectors are not grown here; add_rows grows them once after all labels are resolved.
std::uint64_t Inner::slot_for(std::int64_t label) {
  const std::uint64_t n = labels_.size();
  bool inserted = false;
  const std::uint64_t slot = slot_map_.find_or_insert(label, n, inserted);
  if (!inserted) {
    deleted_[slot] = 0;
    return slot;
  }
  // Capacity grows only when an append reaches it: with max_elements_ 4 and n 4, the capacity
  // becomes 8.
  if (n >= max_elements_) max_elements_ = grown_capacity(n);
  labels_.push_back(label);
  deleted_.push_back(0);
  return n;
}

support::Result<void, VecError> Inner::add_one(const float* vector, std::size_t len,
                                               std::int64_t label) {
  if (len != dim_) {
    return support::err(VecError::value("vector length " + std::to_string(len) + " != index dim " +
                                        std::to_string(dim_)));
  }
  add_rows(vector, 1, &label);
  return {};
}

// Every label is resolved in row order before any vector is written, so repeated labels within one
// batch share one slot.
void Inner::add_rows(const float* rows, std::size_t count, const std::int64_t* labels) {
  if (count == 0) return;
  std::vector<std::uint64_t> slot_of_row(count);
  for (std::size_t i = 0; i < count; ++i) slot_of_row[i] = slot_for(labels[i]);
  vectors_.grow_to(labels_.size());
  // With dim 0 there are no components to store, only labels and flags.
  if (dim_ != 0) write_normalised(rows, slot_of_row);
}

void Inner::write_normalised(const float* rows, const std::vector<std::uint64_t>& slot_of_row) {
  // The last row for each slot wins, as if the rows were added one by one.
  struct Entry {
    std::uint64_t slot;
    std::uint64_t row;
  };
  const std::size_t count = slot_of_row.size();
  std::vector<Entry> entries(count);
  for (std::size_t i = 0; i < count; ++i) entries[i] = {slot_of_row[i], i};
  // Strictly increasing slots, as with a batch of fresh labels, are already sorted and free of
  // duplicates, so the sort and deduplication are skipped.
  const bool increasing =
      std::adjacent_find(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.slot >= b.slot;
      }) == entries.end();
  if (!increasing) {
    // The stable sort keeps rows for the same slot in input order, and the loop keeps the last
    // entry of each run. For example, slots [3, 1, 3] for rows 0, 1, 2 sort to (1,r1) (3,r0)
    // (3,r2), and (1,r1) (3,r2) are kept.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.slot < b.slot; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count && entries[i + 1].slot == entries[i].slot) continue;
      entries[kept++] = entries[i];
    }
    entries.resize(kept);
  }

  // Group the entries by block; each group is one kernel call on one block.
  std::vector<std::size_t> group_start;
  // Grouping works only because entries are sorted by slot, which makes each block's entries
  // contiguous.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || block_of(entries[i].slot) != block_of(entries[i - 1].slot))
      group_start.push_back(i);
  }
  group_start.push_back(entries.size());

  const std::size_t dim = dim_;
  auto write_groups = [&](std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g) {
      // Lanes with no entry in this batch stay null.
      const float* lane_rows[kLanes] = {};
      for (std::size_t i = group_start[g]; i < group_start[g + 1]; ++i)
        lane_rows[lane_of(entries[i].slot)] = rows + entries[i].row * dim;
      vectors_.store_block(block_of(entries[group_start[g]].slot), lane_rows, true);
    }
  };
  const std::size_t groups = group_start.size() - 1;
  // The parallel cutoff counts input rows, not groups. Each group targets a distinct block, so
  // parallel tasks never write the same block.
  if (count < kParallelAddRows) {
    write_groups(0, groups);
  } else {
    // isolate stops this thread from running unrelated TBB tasks while it waits for the loop.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, groups, 16),
          [&](const tbb::blocked_range<std::size_t>& r) { write_groups(r.begin(), r.end()); });
    });
  }
}

// Scores whole blocks, up to kScanBlocks per kernel call, then offers only slots inside [first,
// end) that are not deleted. dist is indexed relative to base, the first slot of the current batch
// of blocks.
void Inner::scan(std::size_t first, std::size_t end, const float* query, TopK& top) const {
  float dist[kScanBlocks * kLanes];
  std::size_t b = block_of(first);
  const std::size_t last_block = blocks_for(end);
  while (b < last_block) {
    const std::size_t nb = std::min(kScanBlocks, last_block - b);
    vectors_.block_distances(b, nb, query, dist);
    const std::size_t base = b * kLanes;
    const std::size_t lo = std::max(first, base);
    const std::size_t hi = std::min(end, base + nb * kLanes);
    for (std::size_t s = lo; s < hi; ++s) {
      if (!deleted_[s]) top.offer(dist[s - base], s);
    }
    b += nb;
  }
}

// n counts deleted slots too, so fewer than k hits can come back. A zero k or an empty index
// returns empty vectors. For 40000 slots, 5 chunks are used: four of 8192 and one covering 32768
// to 40000. Each chunk keeps its own k best, and merge_top_k combines them.
SearchResult Inner::top_k(const float* query, std::uint64_t k) const {
  SearchResult result;
  const std::size_t n = count();
  if (k == 0 || n == 0) return result;
  std::vector<float> q(dim_);
  kernels::normalise(query, dim_, q.data());

  std::vector<Hit> hits;
  if (n < kParallelThreshold) {
    TopK top(k);
    scan(0, n, q.data(), top);
    hits = top.take_sorted();
  } else {
    const std::size_t chunks = (n + kChunkSlots - 1) / kChunkSlots;
    std::vector<std::vector<Hit>> lists(chunks);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t c = r.begin(); c < r.end(); ++c) {
                            TopK top(k);
                            scan(c * kChunkSlots, std::min(n, (c + 1) * kChunkSlots), q.data(),
                                 top);
                            lists[c] = top.take_sorted();
                          }
                        });
    });
    hits = merge_top_k(lists, k);
  }
  result.labels.reserve(hits.size());
  result.distances.reserve(hits.size());
  for (const Hit& h : hits) {
    // Hits carry slots, which are mapped back to labels here.
    result.labels.push_back(labels_[h.slot]);
    result.distances.push_back(h.distance);
  }
  return result;
}

// Only the flag changes. The label stays mapped and the vector stays stored, so unmark_deleted
// restores the element exactly.
support::Result<void, VecError> Inner::mark_deleted(std::int64_t label) {
  auto slot = slot_map_.find(label);
  if (!slot) return support::err(VecError::runtime("label " + label_text(label) + " not in index"));
  if (deleted_[*slot]) {
    return support::err(VecError::runtime("label " + label_text(label) + " is already deleted"));
  }
  deleted_[*slot] = 1;
  return {};
}

support::Result<void, VecError> Inner::unmark_deleted(std::int64_t label) {
  auto slot = slot_map_.find(label);
  if (!slot) return support::err(VecError::runtime("label " + label_text(label) + " not in index"));
  if (!deleted_[*slot]) {
    return support::err(VecError::runtime("label " + label_text(label) + " is not deleted"));
  }
  deleted_[*slot] = 0;
  return {};
}

// Every label is resolved before anything is allocated, so one unknown label returns an error with
// no output. Deleted labels still return their stored vector.
support::Result<std::vector<float>, VecError> Inner::get_items(const std::int64_t* labels,
                                                               std::size_t count) const {
  std::vector<std::uint64_t> slots(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto slot = slot_map_.find(labels[i]);
    if (!slot) {
      return support::err(VecError::runtime("label " + label_text(labels[i]) + " not in index"));
    }
    slots[i] = *slot;
  }
  // Refuses a request where count * dim floats would not fit in size_t bytes.
  if (dim_ != 0 && count > SIZE_MAX / sizeof(float) / dim_) {
    return support::err(VecError::value("cannot return " + std::to_string(count) +
                                        " vectors of dim " + std::to_string(dim_)));
  }
  std::vector<float> out(count * dim_);
  for (std::size_t i = 0; i < count; ++i) vectors_.read_slot(slots[i], out.data() + i * dim_);
  return out;
}

// Any size of at least count() is accepted, including one below the current capacity.
support::Result<void, VecError> Inner::resize(std::uint64_t new_size) {
  if (new_size < count()) {
    return support::err(
        VecError::value("cannot shrink below element count " + std::to_string(count())));
  }
  max_elements_ = new_size;
  return {};
}

// The returned pointers point into labels_ and deleted_ and stay valid only until those vectors
// are resized. Lookups and deletions do not find these slots until finish_load fills slot_map_.
Inner::LoadSlots Inner::begin_load(std::size_t n) {
  support::require(count() == 0, "begin_load on a non-empty index");
  labels_.resize(n);
  deleted_.resize(n);
  vectors_.grow_to(n);
  return {labels_.data(), deleted_.data()};
}

void Inner::store_loaded(std::size_t first, std::size_t count, const float* slot_major) {
  if (dim_ != 0) vectors_.write_slots(first, count, slot_major);
}

void Inner::finish_load() {
  const std::size_t n = count();
  // Flags are normalised to 0 or 1, so a stored 7 reads back as 1.
  for (std::size_t s = 0; s < n; ++s) deleted_[s] = deleted_[s] != 0 ? 1 : 0;
  slot_map_.reserve(n);
  // insert_or_assign lets a label that appears twice map to its later slot. The earlier slot stays
  // in labels_ and is still scanned.
  for (std::size_t s = 0; s < n; ++s) slot_map_.insert_or_assign(labels_[s], s);
}

}  // namespace zavmir_vec_core
