#pragma once
// The vector index file ("KVECIDX1"). All integers little-endian; n = slot count.
//
//   offset        size        field
//   0             8           magic, the ASCII bytes "KVECIDX1"
//   8             4           CRC-32 (IEEE, as zlib) of every byte from offset 12 to the end
//   12            8           dim, unsigned
//   20            8           n, unsigned
//   28            8 n         labels in slot order, signed
//   28 + 8 n      n           deletion flags in slot order: 1 deleted, 0 live (read: non-zero
//                             means deleted)
//   28 + 9 n      4 n dim     stored (normalised) vectors, slot-major, IEEE 754 binary32
//
// The body (everything after the CRC) is 16 + 9 n + 4 n dim bytes. The capacity is not
// stored.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zavmir_vec_core::index_format {

static_assert(std::endian::native == std::endian::little,
              "labels and vectors are copied to and from the file as they lie in memory");

inline constexpr char kMagic[8] = {'K', 'V', 'E', 'C', 'I', 'D', 'X', '1'};
inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kCrcOffset = 8;
inline constexpr std::size_t kBodyOffset = 12;
inline constexpr std::size_t kDimOffset = 12;
inline constexpr std::size_t kCountOffset = 20;
inline constexpr std::size_t kLabelsOffset = 28;
inline constexpr std::size_t kBodyHeaderSize = 16;  // dim and n

// Offsets of the flags and the vectors for n slots.
inline constexpr std::uint64_t flags_offset(std::uint64_t n) { return kLabelsOffset + 8 * n; }
inline constexpr std::uint64_t vectors_offset(std::uint64_t n) { return kLabelsOffset + 9 * n; }

// The body length for n slots of dim components, or nullopt when it does not fit in 64
// bits (no file can be that long).
inline constexpr std::optional<std::uint64_t> body_length(std::uint64_t n, std::uint64_t dim) {
  using u128 = unsigned __int128;
  const u128 product = u128{n} * dim;  // exact: below 2^128
  if (product >> 62) return std::nullopt;
  const u128 len = kBodyHeaderSize + u128{9} * n + 4 * product;
  if (len >> 64) return std::nullopt;
  return static_cast<std::uint64_t>(len);
}

// The exact decimal text of 16 + 9 n + 4 n dim, which may need up to 131 bits.
std::string body_length_text(std::uint64_t n, std::uint64_t dim);

}  // namespace zavmir_vec_core::index_format
