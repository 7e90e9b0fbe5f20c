#pragma once
// Inner: the state of one exact cosine index (stored vectors, labels, deletion flags, the
// label map, the capacity) and its operations. Not synchronised: the owner holds the
// index mutex around every call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/result.h"
#include "zavmir_vec_core/block_store.h"
#include "zavmir_vec_core/error.h"
#include "zavmir_vec_core/label_map.h"

namespace zavmir_vec_core {

class TopK;

// Searches over at least this many slots fan out over the thread pool in chunks.
inline constexpr std::size_t kParallelThreshold = 32768;
inline constexpr std::size_t kChunkSlots = 8192;

struct SearchResult {
  std::vector<std::int64_t> labels;  // nearest first
  std::vector<float> distances;      // 1 - cosine similarity
};

class Inner {
 public:
  // An empty index with room reserved for max_elements slots when that much can be had.
  // A dim above kMaxDim is refused (Value error, the text of dim_too_large).
  static support::Result<Inner, VecError> create(std::uint64_t dim, std::uint64_t max_elements);
  // The same with room reserved for only `reserve` slots (at most max_elements).
  static support::Result<Inner, VecError> create(std::uint64_t dim, std::uint64_t max_elements,
                                                 std::uint64_t reserve);

  std::uint64_t dim() const { return dim_; }
  std::uint64_t max_elements() const { return max_elements_; }
  std::size_t count() const { return labels_.size(); }
  const std::vector<std::int64_t>& labels() const { return labels_; }
  const std::vector<std::uint8_t>& deleted() const { return deleted_; }
  const BlockStore& vectors() const { return vectors_; }

  // Adds or replaces the slot of `label` with the normalised `vector` (len components).
  support::Result<void, VecError> add_one(const float* vector, std::size_t len, std::int64_t label);
  // The same as add_one for each of `count` rows (dim components each, row-major) in order,
  // with row i under labels[i]; large batches are normalised in parallel.
  void add_rows(const float* rows, std::size_t count, const std::int64_t* labels);

  // The k live slots nearest to `query` (dim components), nearest first.
  SearchResult top_k(const float* query, std::uint64_t k) const;

  support::Result<void, VecError> mark_deleted(std::int64_t label);
  support::Result<void, VecError> unmark_deleted(std::int64_t label);
  // The stored vectors of `labels` in order, concatenated (count * dim floats).
  support::Result<std::vector<float>, VecError> get_items(const std::int64_t* labels,
                                                          std::size_t count) const;
  support::Result<void, VecError> resize(std::uint64_t new_size);

  // Loading stored slots as they are (vectors already normalised): begin_load makes room
  // for n slots of an empty index and says where their labels and flags go; the caller
  // fills those and every vector (store_loaded), then calls finish_load, which takes any
  // non-zero flag as deleted and maps each label to its slot (a later slot wins).
  struct LoadSlots {
    std::int64_t* labels;
    std::uint8_t* flags;
  };
  LoadSlots begin_load(std::size_t n);
  void store_loaded(std::size_t first, std::size_t count, const float* slot_major);
  void finish_load();

 private:
  explicit Inner(std::uint64_t dim) : vectors_(dim), dim_(dim) {}

  std::uint64_t slot_for(std::int64_t label);  // existing slot, or a new one appended
  void write_normalised(const float* rows, const std::vector<std::uint64_t>& slot_of_row);
  void scan(std::size_t first, std::size_t end, const float* query, TopK& top) const;

  BlockStore vectors_;
  std::vector<std::int64_t> labels_;
  std::vector<std::uint8_t> deleted_;
  LabelMap slot_map_;
  std::uint64_t dim_;
  std::uint64_t max_elements_ = 0;
};

// "dim {dim} is too large (at most {kMaxDim})".
std::string dim_too_large(std::uint64_t dim);

// The capacity after growth at full capacity: the smallest power of two above n.
std::uint64_t grown_capacity(std::uint64_t n);

}  // namespace zavmir_vec_core
