#pragma once
// BlockStore: the stored vectors of an index in the blocked layout of blocks.h, in one
// 64-byte aligned allocation. Slots only grow.
//
// A large allocation is an anonymous mapping of its own, aligned to and advised for
// transparent huge pages. Growing it moves its pages into the larger mapping (mremap)
// instead of copying them: capacity that doubles as slots arrive then costs neither a copy
// of the vectors nor the memory of a second copy while it is made.
//
// A store of at most kNarrowSlots slots keeps its one block narrow: `width` lanes (the slot
// count rounded up to a power of two) instead of kLanes, component j of lane l at
// j * width + l. So a few vectors of a huge dimension take about their own size rather
// than a whole block of kLanes vectors. The block widens in place as slots arrive and takes
// the full layout at kNarrowSlots + 1 slots. Results are the same in both layouts: every
// kernel sums each vector in index order with separate multiplies and adds.

#include <cstddef>
#include <cstdint>

#include "zavmir_vec_core/blocks.h"

namespace zavmir_vec_core {

// The most slots a store keeps in a narrow first block.
inline constexpr std::size_t kNarrowSlots = 8;

class BlockStore {
 public:
  // `dim` must not exceed kMaxDim.
  explicit BlockStore(std::size_t dim) : dim_(dim) {}
  ~BlockStore();
  BlockStore(BlockStore&& other) noexcept;
  BlockStore& operator=(BlockStore&& other) noexcept;
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  std::size_t dim() const { return dim_; }
  std::size_t slots() const { return slots_; }
  // Lanes per component row of a block: kLanes, or fewer while the store is narrow.
  std::size_t width() const { return width_; }
  std::size_t allocated_bytes() const { return capacity_ * sizeof(float); }

  // Makes room for `slots` slots without reallocating later. Throws std::bad_alloc.
  void reserve(std::size_t slots);
  // Extends the slot count to `slots` (no-op if not larger); the caller then writes every
  // new slot. In the full layout, lanes past the slot count read as zeros. A full
  // allocation at least doubles. Throws std::bad_alloc.
  void grow_to(std::size_t slots);

  // 1 - dot(slot, query) for every lane of blocks [first, first + count) into
  // out[0 .. count * kLanes); lanes past the slot count hold some finite value.
  void block_distances(std::size_t first, std::size_t count, const float* query, float* out) const;
  // Writes rows[l] (normalised when `normalise`) into lane l of block b for every l with
  // rows[l] != nullptr (kLanes pointers, only lanes of present slots set).
  void store_block(std::size_t b, const float* const* rows, bool normalise);

  // Component-wise copy of one slot into out[0 .. dim).
  void read_slot(std::size_t slot, float* out) const;
  // Slots [first, first + count) in slot-major order into out[0 .. count * dim).
  void read_slots(std::size_t first, std::size_t count, float* out) const;
  // Overwrites slots [first, first + count) (already present) from slot-major `src`.
  void write_slots(std::size_t first, std::size_t count, const float* src);

 private:
  bool narrow() const { return width_ < kLanes; }
  std::size_t block_count() const { return blocks_for(slots_); }
  float* block(std::size_t b) { return data_ + b * width_ * dim_; }
  const float* block(std::size_t b) const { return data_ + b * width_ * dim_; }
  // Moves the first `lanes` lanes of the block at `from` (width width_) to `to` with width
  // `width`; `to` may equal `from`.
  void widen_block(const float* from, float* to, std::size_t lanes, std::size_t width) const;
  void reallocate(std::size_t floats, std::size_t width);
  void release();

  std::size_t dim_;
  std::size_t slots_ = 0;
  std::size_t width_ = 1;
  std::size_t capacity_ = 0;  // floats allocated
  float* data_ = nullptr;
  std::size_t mapped_bytes_ = 0;  // length of data_'s mapping; 0 when data_ is from the heap
};

}  // namespace zavmir_vec_core
