#include "zavmir_vec_core/block_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "zavmir_vec_core/blocks.h"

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

void BlockStore::grow_to(std::size_t slots, std::size_t capacity_hint) {
  if (slots <= slots_) return;
  const std::size_t blocks = blocks_for(slots);
  if (blocks > block_capacity_) reallocate(std::max(blocks, blocks_for(capacity_hint)));
  // Zero the blocks this growth starts, so that unused lanes hold finite values.
  const std::size_t old_blocks = block_count();
  if (blocks > old_blocks && dim_ != 0) {
    std::memset(block(old_blocks), 0, (blocks - old_blocks) * floats_per_block() * sizeof(float));
  }
  slots_ = slots;
}

void BlockStore::read_slot(std::size_t slot, float* out) const {
  const float* src = block(block_of(slot)) + lane_of(slot);
  for (std::size_t j = 0; j < dim_; ++j) out[j] = src[j * kLanes];
}

void BlockStore::read_slots(std::size_t first, std::size_t count, float* out) const {
  // Whole blocks at a time, so each 64-byte line is read once for all its lanes.
  std::size_t s = first;
  const std::size_t end = first + count;
  while (s < end) {
    const std::size_t b = block_of(s);
    const std::size_t lane0 = lane_of(s);
    const std::size_t lanes = std::min(kLanes - lane0, end - s);
    const float* src = block(b);
    float* dst = out + (s - first) * dim_;
    for (std::size_t j = 0; j < dim_; ++j) {
      const float* col = src + j * kLanes + lane0;
      for (std::size_t l = 0; l < lanes; ++l) dst[l * dim_ + j] = col[l];
    }
    s += lanes;
  }
}

void BlockStore::write_slots(std::size_t first, std::size_t count, const unsigned char* src) {
  std::size_t s = first;
  const std::size_t end = first + count;
  while (s < end) {
    const std::size_t b = block_of(s);
    const std::size_t lane0 = lane_of(s);
    const std::size_t lanes = std::min(kLanes - lane0, end - s);
    float* dst = block(b);
    const unsigned char* from = src + (s - first) * dim_ * sizeof(float);
    for (std::size_t j = 0; j < dim_; ++j) {
      float* col = dst + j * kLanes + lane0;
      for (std::size_t l = 0; l < lanes; ++l)
        std::memcpy(&col[l], from + (l * dim_ + j) * sizeof(float), sizeof(float));
    }
    s += lanes;
  }
}

}  // namespace zavmir_vec_core
