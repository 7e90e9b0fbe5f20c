#pragma once
// Per-ISA variants behind kernels.h; exposed for the dispatcher and the kernel tests.
// A variant may only be called when the CPU supports its instruction set.

#include <cstddef>

namespace zavmir_vec_core::kernels {

using BlockDistancesFn = void (*)(const float*, std::size_t, std::size_t, const float*, float*);
using StoreIntoBlockFn = void (*)(const float* const*, std::size_t, float*, bool);
using LoadFromBlockFn = void (*)(const float*, std::size_t, float* const*);

void block_distances_sse2(const float* blocks, std::size_t block_count, std::size_t dim,
                          const float* query, float* out);
void block_distances_avx2(const float* blocks, std::size_t block_count, std::size_t dim,
                          const float* query, float* out);
void block_distances_avx512(const float* blocks, std::size_t block_count, std::size_t dim,
                            const float* query, float* out);

void store_into_block_portable(const float* const* rows, std::size_t dim, float* block,
                               bool normalise);
void store_into_block_avx512(const float* const* rows, std::size_t dim, float* block,
                             bool normalise);
void load_from_block_portable(const float* block, std::size_t dim, float* const* rows);
void load_from_block_avx512(const float* block, std::size_t dim, float* const* rows);

bool cpu_has_avx2();
bool cpu_has_avx512();

}  // namespace zavmir_vec_core::kernels
