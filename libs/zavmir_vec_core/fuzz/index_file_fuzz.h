#pragma once
// The vector index file's libFuzzer entry point, shared by the fuzz executable and the unit
// test that replays the kept corpus.

#include <cstddef>
#include <cstdint>

namespace zavmir_vec_core::fuzz {

// Byte 0 holds flags (kFixCrc: the CRC field is recomputed so the body reaches the
// decoder), the rest is an index file. It is loaded (from an in-memory file) and, when it
// loads, searched, read back and edited; a loaded index must keep its labels.
void run_index_file(const std::uint8_t* data, std::size_t size);

inline constexpr std::uint8_t kFixCrc = 1;

}  // namespace zavmir_vec_core::fuzz
