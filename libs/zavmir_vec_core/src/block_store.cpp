#include "zavmir_vec_core/block_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "zavmir_vec_core/blocks.h"
#include "zavmir_vec_core/kernels.h"

namespace zavmir_vec_core {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Allocations of at least this many bytes are mappings of their own.
constexpr std::size_t kMapBytes = 2 * kHugePage;

std::size_t bytes_of(std::size_t floats) {
  if (floats > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  return floats * sizeof(float);
}

std::size_t round_to_huge_pages(std::size_t bytes) {
  if (bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// A fresh anonymous mapping of `length` bytes (a multiple of kHugePage) that starts on a
// huge-page boundary, so that its pages, and those moved into it, can be huge pages.
void* map_aligned(std::size_t length) {
  if (length > SIZE_MAX - kHugePage) throw std::bad_alloc();
  const std::size_t span = length + kHugePage;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned != start) munmap(p, aligned - start);
  if (const std::size_t tail = start + span - (aligned + length); tail != 0) {
    munmap(reinterpret_cast<void*>(aligned + length), tail);
  }
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // advice only
  return reinterpret_cast<void*>(aligned);
}

float* allocate_floats(std::size_t count) {
  void* p = nullptr;
  if (posix_memalign(&p, kBlockAlign, bytes_of(count)) != 0) throw std::bad_alloc();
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

BlockStore::~BlockStore() { release(); }

void BlockStore::release() {
  if (mapped_bytes_ != 0) {
    munmap(data_, mapped_bytes_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  mapped_bytes_ = 0;
}

BlockStore::BlockStore(BlockStore&& other) noexcept
    : dim_(other.dim_),
      slots_(std::exchange(other.slots_, 0)),
      width_(std::exchange(other.width_, 1)),
      capacity_(std::exchange(other.capacity_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

BlockStore& BlockStore::operator=(BlockStore&& other) noexcept {
  if (this != &other) {
    release();
    dim_ = other.dim_;
    slots_ = std::exchange(other.slots_, 0);
    width_ = std::exchange(other.width_, 1);
    capacity_ = std::exchange(other.capacity_, 0);
    data_ = std::exchange(other.data_, nullptr);
    mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
  }
  return *this;
}

namespace {

// The lane count of the first block while `slots` slots are stored.
std::size_t width_for(std::size_t slots) {
  return slots <= kNarrowSlots ? std::bit_ceil(std::max<std::size_t>(slots, 1)) : kLanes;
}

// a * b, or std::bad_alloc when the product does not fit.
std::size_t checked_product(std::size_t a, std::size_t b) {
  if (b != 0 && a > SIZE_MAX / b) throw std::bad_alloc();
  return a * b;
}

}  // namespace

void BlockStore::widen_block(const float* from, float* to, std::size_t lanes,
                             std::size_t width) const {
  // Backwards: in place, every destination lies at or after its source and after every
  // source not yet moved.
  const bool zero_rest = width == kLanes;
  for (std::size_t j = dim_; j-- > 0;) {
    for (std::size_t l = lanes; l-- > 0;) to[j * width + l] = from[j * width_ + l];
    if (zero_rest) {
      for (std::size_t l = lanes; l < width; ++l) to[j * width + l] = 0.0f;
    }
  }
}

void BlockStore::reallocate(std::size_t floats, std::size_t width) {
  const std::size_t bytes = bytes_of(floats);
  const std::size_t used = data_ && slots_ != 0 ? block_count() * width_ * dim_ : 0;
  if (bytes < kMapBytes) {
    float* fresh = allocate_floats(floats);
    if (used != 0) {
      if (width == width_) {
        std::memcpy(fresh, data_, used * sizeof(float));
      } else {
        widen_block(data_, fresh, slots_, width);
      }
    }
    release();
    data_ = fresh;
    capacity_ = floats;
    return;
  }
  const std::size_t length = round_to_huge_pages(bytes);
  auto* fresh = static_cast<float*>(map_aligned(length));
  // A mapping of the same layout moves: its pages take the place of the new mapping's first
  // bytes (never touched), and the old mapping is gone. Anything else is copied.
  const bool moved = used != 0 && width == width_ && mapped_bytes_ != 0 &&
                     mremap(data_, mapped_bytes_, mapped_bytes_, MREMAP_MAYMOVE | MREMAP_FIXED,
                            fresh) != MAP_FAILED;
  if (!moved) {
    if (used != 0 && width == width_) {
      std::memcpy(fresh, data_, used * sizeof(float));
    } else if (used != 0) {
      widen_block(data_, fresh, slots_, width);
    }
    release();
  }
  data_ = fresh;
  mapped_bytes_ = length;
  capacity_ = floats;
}

void BlockStore::reserve(std::size_t slots) {
  if (dim_ == 0 || slots == 0) return;  // nothing to store
  const std::size_t floats =
      slots <= kNarrowSlots ? width_for(slots) * dim_
                            : checked_product(blocks_for(slots), checked_product(kLanes, dim_));
  if (floats > capacity_) reallocate(floats, width_);
}

void BlockStore::grow_to(std::size_t slots) {
  if (slots <= slots_) return;
  const std::size_t width = width_for(slots);
  if (dim_ != 0) {
    const std::size_t per_block = kLanes * dim_;  // no wrap: dim_ <= kMaxDim
    const std::size_t blocks = blocks_for(slots);
    const std::size_t needed = width == kLanes ? checked_product(blocks, per_block) : width * dim_;
    if (needed > capacity_) {
      const std::size_t floats =
          width == kLanes
              ? checked_product(std::max(blocks, 2 * (capacity_ / per_block)), per_block)
              : needed;
      reallocate(floats, width);
    } else if (width != width_ && slots_ != 0) {
      widen_block(data_, data_, slots_, width);
    }
    // The full layout's lanes past the slot count must hold finite values: zero the last
    // block if it is new (a widened first block got its zeros above).
    if (width == kLanes && blocks > block_count()) {
      std::memset(data_ + (blocks - 1) * per_block, 0, per_block * sizeof(float));
    }
  }
  width_ = width;
  slots_ = slots;
}

void BlockStore::block_distances(std::size_t first, std::size_t count, const float* query,
                                 float* out) const {
  if (!narrow()) {
    kernels::block_distances(block(first), count, dim_, query, out);
    return;
  }
  // The one narrow block: the same sums, lane by lane in index order.
  float acc[kLanes] = {};
  const std::size_t lanes = slots_;
  for (std::size_t j = 0; j < dim_; ++j) {
    const float* row = data_ + j * width_;
    const float q = query[j];
    for (std::size_t l = 0; l < lanes; ++l) acc[l] = acc[l] + row[l] * q;
  }
  for (std::size_t l = 0; l < kLanes; ++l) out[l] = 1.0f - acc[l];
}

void BlockStore::store_block(std::size_t b, const float* const* rows, bool normalise) {
  if (!narrow()) {
    kernels::store_into_block(rows, dim_, block(b), normalise);
    return;
  }
  for (std::size_t l = 0; l < width_; ++l) {
    if (!rows[l]) continue;
    if (normalise) {
      kernels::normalise(rows[l], dim_, data_ + l, width_);
    } else {
      for (std::size_t j = 0; j < dim_; ++j) data_[j * width_ + l] = rows[l][j];
    }
  }
}

void BlockStore::read_slot(std::size_t slot, float* out) const {
  if (dim_ == 0) return;  // zero-dimensional slots own no storage
  const float* src = block(block_of(slot)) + lane_of(slot);
  for (std::size_t j = 0; j < dim_; ++j) out[j] = src[j * width_];
}

void BlockStore::read_slots(std::size_t first, std::size_t count, float* out) const {
  if (narrow()) {
    for (std::size_t i = 0; i < count; ++i) read_slot(first + i, out + i * dim_);
    return;
  }
  for_each_block_run(first, count,
                     [&](std::size_t b, std::size_t lane0, std::size_t lanes, std::size_t offset) {
                       float* rows[kLanes] = {};
                       for (std::size_t l = 0; l < lanes; ++l)
                         rows[lane0 + l] = out + (offset + l) * dim_;
                       kernels::load_from_block(block(b), dim_, rows);
                     });
}

void BlockStore::write_slots(std::size_t first, std::size_t count, const float* src) {
  for_each_block_run(first, count,
                     [&](std::size_t b, std::size_t lane0, std::size_t lanes, std::size_t offset) {
                       const float* rows[kLanes] = {};
                       for (std::size_t l = 0; l < lanes; ++l)
                         rows[lane0 + l] = src + (offset + l) * dim_;
                       store_block(b, rows, false);
                     });
}

}  // namespace zavmir_vec_core
