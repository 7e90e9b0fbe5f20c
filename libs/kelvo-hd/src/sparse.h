#pragma once
// Sparse block codes: a small set of active positions (unsigned 16-bit), K = 20 of D = 2048
// in a full code.

#include <cstdint>
#include <span>
#include <vector>

namespace kelvo_hd::sparse {

inline constexpr size_t kK = 20;
inline constexpr uint32_t kD = 2048;

using Code = std::vector<uint16_t>;
using Positions = std::span<const uint16_t>;

// Fills `current` (distinct, ascending) up to kK positions with candidates from a
// SplitMix64 stream seeded by the sorted operands x and y; returns it ascending.
Code pad_to_k(Code current, Positions x, Positions y);

// Union of a and b; the kK smallest, or filled up to kK by pad_to_k.
Code bind(Positions a, Positions b);
// Distinct elements of bound without those of key; the kK smallest, or filled up to kK.
Code unbind(Positions bound, Positions key);
// The kK positions named most often (ties: smaller position first), ascending.
Code bundle_impl(std::span<const Positions> codes);
// Every position p becomes (p + shift) mod kD, shift taken modulo kD; sorted ascending.
Code permute_impl(Positions hv, int64_t shift);
// |A n B| / |A u B| of the two sets; 0.0 when both are empty.
double similarity(Positions a, Positions b);

}  // namespace kelvo_hd::sparse
