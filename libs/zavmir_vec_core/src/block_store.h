#pragma once
// BlockStore: the stored vectors of an index in the blocked layout of blocks.h, in one
// 64-byte aligned allocation (large ones ask for transparent huge pages). Slots only grow.

#include <cstddef>
#include <cstdint>

#include "zavmir_vec_core/blocks.h"

namespace zavmir_vec_core {

class BlockStore {
 public:
  explicit BlockStore(std::size_t dim) : dim_(dim) {}
  ~BlockStore();
  BlockStore(BlockStore&& other) noexcept;
  BlockStore& operator=(BlockStore&& other) noexcept;
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  std::size_t dim() const { return dim_; }
  std::size_t slots() const { return slots_; }
  std::size_t block_count() const;

  // Makes room for `slots` slots without reallocating later. Throws std::bad_alloc.
  void reserve(std::size_t slots);
  // Extends the slot count to `slots` (no-op if not larger); the caller then writes every
  // new slot. Lanes past the slot count read as zeros. A full allocation at least doubles.
  void grow_to(std::size_t slots);

  float* block(std::size_t b) { return data_ + b * floats_per_block(); }
  const float* block(std::size_t b) const { return data_ + b * floats_per_block(); }

  // Component-wise copy of one slot into out[0 .. dim).
  void read_slot(std::size_t slot, float* out) const;
  // Slots [first, first + count) in slot-major order into out[0 .. count * dim).
  void read_slots(std::size_t first, std::size_t count, float* out) const;
  // Overwrites slots [first, first + count) (already present) from slot-major `src`.
  void write_slots(std::size_t first, std::size_t count, const float* src);

 private:
  std::size_t floats_per_block() const { return dim_ * kLanes; }
  void reallocate(std::size_t block_capacity);

  std::size_t dim_;
  std::size_t slots_ = 0;
  std::size_t block_capacity_ = 0;
  float* data_ = nullptr;
};

}  // namespace zavmir_vec_core
