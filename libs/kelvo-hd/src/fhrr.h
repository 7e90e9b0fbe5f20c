#pragma once
// Fourier holographic reduced representations: each byte b is a phase angle
// b * 2^-8 * 2pi (256 quantisation levels).

#include <cstddef>
#include <cstdint>
#include <span>

#include "kelvo_hd/errors.h"

namespace kelvo_hd::fhrr {

using Bytes = std::span<const uint8_t>;

// Elements per vector accepted by bundle_impl.
inline constexpr size_t kBundleDimension = 10000;

// Phase of byte b in double precision.
double theta(uint8_t b);

// Phase addition (bind) and subtraction (unbind), element-wise modulo 256. `out` must hold
// a.size() bytes.
HvResult<void> bind(Bytes a, Bytes b, std::span<uint8_t> out);
HvResult<void> unbind(Bytes bound, Bytes key, std::span<uint8_t> out);

// Cyclic rotation of the elements by `shift` places towards the end.
void permute_impl(Bytes hv, int64_t shift, std::span<uint8_t> out);

// Checks one bundle input's length (kBundleDimension).
HvResult<void> check_bundle_input(size_t input_bytes);

// Circular mean of the phases per position: atan2 of the summed sines and cosines, mapped
// back to a byte. No inputs: zeros; one input: itself. `out` holds kBundleDimension bytes.
HvResult<void> bundle_impl(std::span<const Bytes> inputs, std::span<uint8_t> out);

// The byte of the angle `a` (radians): a taken modulo 2pi into [0, 2pi), scaled to
// [0, 256], truncated to a saturating 32-bit integer (NaN gives 0), low 8 bits kept.
uint8_t quantise_angle(double a);

// Mean of cos(theta(a_i) - theta(b_i)); 0.0 for different lengths or empty vectors.
double similarity(Bytes a, Bytes b);

}  // namespace kelvo_hd::fhrr
