#pragma once
// Binary spatter codes: dense bit vectors packed most significant bit first (bit i of the
// vector is bit 7 - i % 8 of byte i / 8).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvo_hd/errors.h"

namespace kelvo_hd::bsc {

using Bytes = std::span<const uint8_t>;

// One 0/1 value per bit, most significant bit of each byte first.
std::vector<uint8_t> unpack_bits_msb(Bytes packed);
// Packs 0/1 values (any non-zero counts as 1) into ceil(n / 8) bytes, MSB first; the unused
// low bits of the last byte are 0.
std::vector<uint8_t> pack_bits_msb(std::span<const uint8_t> bits);

// out[i] = a[i] ^ b[i]. `out` must hold a.size() bytes.
HvResult<void> bind(Bytes a, Bytes b, std::span<uint8_t> out);

// Cyclic rotation of the 8 * hv.size() bits by `shift` places towards the end (negative:
// towards the start). `out` must hold hv.size() bytes.
void permute_impl(Bytes hv, int64_t shift, std::span<uint8_t> out);

// Checks of bsc_bundle's arguments, in the order they are applied: the dimension first,
// then each input's length in turn.
HvResult<void> check_bundle_dimension(uint64_t d_bits);
HvResult<void> check_bundle_input(uint64_t d_bits, size_t input_bytes);

// Bit-wise majority of the inputs, ties to 1; d_bits / 8 zero bytes for no inputs.
// `out` must hold d_bits / 8 bytes.
HvResult<void> bundle_impl(std::span<const Bytes> inputs, uint64_t d_bits, std::span<uint8_t> out);

// Ways of computing a ^ b into `out` (all three of one length), all with the same result;
// bind uses the widest the processor has.
enum class XorKernel { Portable, Avx2, Avx512 };
std::vector<XorKernel> available_xor_kernels();
void xor_with(XorKernel kernel, Bytes a, Bytes b, std::span<uint8_t> out);

// Ways of counting differing bits, all with the same result; xor_popcount uses the widest
// the processor has.
enum class PopcountKernel { Portable, Popcnt, Avx512 };
std::vector<PopcountKernel> available_popcount_kernels();

// Number of differing bits of two equally long vectors.
uint64_t xor_popcount(Bytes a, Bytes b);
uint64_t xor_popcount_with(PopcountKernel kernel, Bytes a, Bytes b);
// popcount(a ^ b) / (8 * len); 1.0 for different lengths, 0.0 for two empty vectors.
double hamming(Bytes a, Bytes b);
// 1 - 2 * hamming; 0.0 for different lengths or empty vectors.
double cosine_packed(Bytes a, Bytes b);

}  // namespace kelvo_hd::bsc
