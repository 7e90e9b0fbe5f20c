#pragma once
// The blocked vector layout shared by the storage and the kernels.
//
// Slots are grouped in blocks of kLanes consecutive slots. Inside a block, component j of
// the slot in lane l is at block[j * kLanes + l]: one 64-byte load yields component j of
// kLanes slots, so each SIMD lane can accumulate its own slot's sum in index order (results
// must be bit-exact: the sum inside one vector is never reordered, many run at once).
// Block b starts at element b * kLanes * dim and is 64-byte aligned.

#include <cstddef>

namespace zavmir_vec_core {

inline constexpr std::size_t kLanes = 16;
inline constexpr std::size_t kBlockAlign = 64;

inline std::size_t block_of(std::size_t slot) { return slot / kLanes; }
inline std::size_t lane_of(std::size_t slot) { return slot % kLanes; }
inline std::size_t blocks_for(std::size_t slots) { return (slots + kLanes - 1) / kLanes; }

}  // namespace zavmir_vec_core
