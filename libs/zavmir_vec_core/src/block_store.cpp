#include "zavmir_vec_core/block_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "zavmir_vec_core/blocks.h"
#include "zavmir_vec_core/kernels.h"

namespace zavmir_vec_core {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

float* allocate_floats(std::size_t count) {
  if (count > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  const std::size_t bytes = count * sizeof(float);
  const bool huge = bytes >= 2 * kHugePage;
  void* p = nullptr;
  if (posix_memalign(&p, huge ? kHugePage : kBlockAlign, bytes) != 0) throw std::bad_alloc();
  if (huge) madvise(p, bytes, MADV_HUGEPAGE);  // advice only; failure is harmless
  return static_cast<float*>(p);
}

// Calls f(block, first lane, lane count, offset of the run in the range) for each block
// that the slot range [first, first + count) touches.
template <class F>
void for_each_block_run(std::size_t first, std::size_t count, F&& f) {
  std::size_t s = first;
  const std::size_t end = first + count;
  while (s < end) {
    const std::size_t lane0 = lane_of(s);
    const std::size_t lanes = std::min(kLanes - lane0, end - s);
    f(block_of(s), lane0, lanes, s - first);
    s += lanes;
  }
}

}  // namespace

BlockStore::~BlockStore() { std::free(data_); }

BlockStore::BlockStore(BlockStore&& other) noexcept
    : dim_(other.dim_),
      slots_(std::exchange(other.slots_, 0)),
      block_capacity_(std::exchange(other.block_capacity_, 0)),
      data_(std::exchange(other.data_, nullptr)) {}

BlockStore& BlockStore::operator=(BlockStore&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    dim_ = other.dim_;
    slots_ = std::exchange(other.slots_, 0);
    block_capacity_ = std::exchange(other.block_capacity_, 0);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

std::size_t BlockStore::block_count() const { return blocks_for(slots_); }

void BlockStore::reallocate(std::size_t block_capacity) {
  if (dim_ == 0) {  // nothing to store; only the slot count matters
    block_capacity_ = block_capacity;
    return;
  }
  if (block_capacity > SIZE_MAX / floats_per_block()) throw std::bad_alloc();
  float* fresh = allocate_floats(block_capacity * floats_per_block());
  if (data_) std::memcpy(fresh, data_, block_count() * floats_per_block() * sizeof(float));
  std::free(data_);
  data_ = fresh;
  block_capacity_ = block_capacity;
}

void BlockStore::reserve(std::size_t slots) {
  const std::size_t blocks = blocks_for(slots);
  if (blocks > block_capacity_) reallocate(blocks);
}

void BlockStore::grow_to(std::size_t slots) {
  if (slots <= slots_) return;
  const std::size_t blocks = blocks_for(slots);
  if (blocks > block_capacity_) reallocate(std::max(blocks, 2 * block_capacity_));
  // Lanes past the slot count must hold finite values: zero the last block if it is new.
  if (blocks > block_count() && dim_ != 0) {
    std::memset(block(blocks - 1), 0, floats_per_block() * sizeof(float));
  }
  slots_ = slots;
}

void BlockStore::read_slot(std::size_t slot, float* out) const {
  const float* src = block(block_of(slot)) + lane_of(slot);
  for (std::size_t j = 0; j < dim_; ++j) out[j] = src[j * kLanes];
}

void BlockStore::read_slots(std::size_t first, std::size_t count, float* out) const {
  for_each_block_run(first, count, [&](std::size_t b, std::size_t lane0, std::size_t lanes,
                                       std::size_t offset) {
    float* rows[kLanes] = {};
    for (std::size_t l = 0; l < lanes; ++l) rows[lane0 + l] = out + (offset + l) * dim_;
    kernels::load_from_block(block(b), dim_, rows);
  });
}

void BlockStore::write_slots(std::size_t first, std::size_t count, const float* src) {
  for_each_block_run(first, count, [&](std::size_t b, std::size_t lane0, std::size_t lanes,
                                       std::size_t offset) {
    const float* rows[kLanes] = {};
    for (std::size_t l = 0; l < lanes; ++l) rows[lane0 + l] = src + (offset + l) * dim_;
    kernels::store_into_block(rows, dim_, block(b), false);
  });
}

}  // namespace zavmir_vec_core
