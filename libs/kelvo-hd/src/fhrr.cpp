#include "kelvo_hd/fhrr.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/fault.h"

namespace kelvo_hd::fhrr {
namespace {

constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

// sin and cos of one phase, side by side so that one 16-byte load adds both.
struct alignas(16) SinCos {
  double sin;
  double cos;
};

struct PhaseTables {
  std::array<double, 256> theta;
  std::array<SinCos, 256> sincos;
};

// The tables hold exactly what the per-element rule computes, with the same libm calls.
const PhaseTables& phase_tables() {
  static const PhaseTables tables = [] {
    PhaseTables t;
    for (int b = 0; b < 256; ++b) {
      t.theta[b] = double(b) * 0x1p-8 * kTwoPi;
      t.sincos[b] = {std::sin(t.theta[b]), std::cos(t.theta[b])};
    }
    return t;
  }();
  return tables;
}

// cos(theta(a) - theta(b)) for every pair (a, b), at index a * 256 + b (512 KiB, built on
// first use of similarity, never destroyed so that exit cannot pull it from under a caller).
const double* cos_difference_table() {
  static const double* table = [] {
    const PhaseTables& t = phase_tables();
    auto* v = new double[256 * 256];
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) v[a * 256 + b] = std::cos(t.theta[a] - t.theta[b]);
    return v;
  }();
  return table;
}

// Adds the sines and cosines of `count` inputs (in order) into sc[0..n). Four positions go
// side by side so that their independent sums overlap in the pipeline; each position's
// running sum stays in a register across the inputs.
void accumulate_sincos(const PhaseTables& t, const uint8_t* const* inputs, size_t count, size_t n,
                       SinCos* sc) {
  const __m128d* table = reinterpret_cast<const __m128d*>(t.sincos.data());
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {  // n is kBundleDimension, a multiple of 4
    __m128d a0 = _mm_load_pd(&sc[k].sin), a1 = _mm_load_pd(&sc[k + 1].sin);
    __m128d a2 = _mm_load_pd(&sc[k + 2].sin), a3 = _mm_load_pd(&sc[k + 3].sin);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = inputs[i] + k;
      a0 = _mm_add_pd(a0, table[p[0]]);
      a1 = _mm_add_pd(a1, table[p[1]]);
      a2 = _mm_add_pd(a2, table[p[2]]);
      a3 = _mm_add_pd(a3, table[p[3]]);
    }
    _mm_store_pd(&sc[k].sin, a0);
    _mm_store_pd(&sc[k + 1].sin, a1);
    _mm_store_pd(&sc[k + 2].sin, a2);
    _mm_store_pd(&sc[k + 3].sin, a3);
  }
  support::require(k == n, "fhrr::accumulate_sincos length is not a multiple of 4");
}

int32_t saturating_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return int32_t(x);
}

}  // namespace

double theta(uint8_t b) { return phase_tables().theta[b]; }

HvResult<void> bind(Bytes a, Bytes b, std::span<uint8_t> out) {
  if (a.size() != b.size()) return support::err(HvError::operands_differ(a.size(), b.size()));
  support::require(out.size() == a.size(), "fhrr::bind output size differs from its operands");
  for (size_t i = 0; i < a.size(); ++i) out[i] = uint8_t(a[i] + b[i]);
  return {};
}

HvResult<void> unbind(Bytes bound, Bytes key, std::span<uint8_t> out) {
  if (bound.size() != key.size())
    return support::err(HvError::operands_differ(bound.size(), key.size()));
  support::require(out.size() == bound.size(), "fhrr::unbind output size differs");
  for (size_t i = 0; i < bound.size(); ++i) out[i] = uint8_t(bound[i] - key[i]);
  return {};
}

void permute_impl(Bytes hv, int64_t shift, std::span<uint8_t> out) {
  support::require(out.size() == hv.size(), "fhrr::permute_impl output size differs");
  const size_t n = hv.size();
  if (n == 0) return;
  int64_t r = shift % int64_t(n);
  size_t s = r < 0 ? size_t(r + int64_t(n)) : size_t(r);
  // out[i] = hv[(i - s) mod n]: the last s elements move to the front.
  std::memcpy(out.data(), hv.data() + (n - s), s);
  std::memcpy(out.data() + s, hv.data(), n - s);
}

HvResult<void> check_bundle_input(size_t input_bytes) {
  if (input_bytes != kBundleDimension)
    return support::err(HvError::length_mismatch(kBundleDimension, input_bytes));
  return {};
}

uint8_t quantise_angle(double a) {
  // fmod(a, 2pi) is a itself when |a| < 2pi, always so for atan2's results.
  double r = std::fabs(a) < kTwoPi ? a : std::fmod(a, kTwoPi);
  double w = r < 0.0 ? r + kTwoPi : r;
  double x = (w / kTwoPi) * 256.0;
  return uint8_t(uint32_t(saturating_i32(x)) & 0xFFu);
}

HvResult<void> bundle_impl(std::span<const Bytes> inputs, std::span<uint8_t> out) {
  for (Bytes in : inputs) ZV_TRY(check_bundle_input(in.size()));
  support::require(out.size() == kBundleDimension, "fhrr::bundle_impl output size differs");
  if (inputs.empty()) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return {};
  }
  if (inputs.size() == 1) {
    std::memcpy(out.data(), inputs[0].data(), kBundleDimension);
    return {};
  }
  const PhaseTables& t = phase_tables();
  std::vector<SinCos> sc(kBundleDimension, SinCos{0.0, 0.0});
  // Inputs in groups: each position's sums pass through the group in input order.
  constexpr size_t kGroup = 16;
  const uint8_t* group[kGroup];
  for (size_t first = 0; first < inputs.size(); first += kGroup) {
    size_t count = std::min(kGroup, inputs.size() - first);
    for (size_t i = 0; i < count; ++i) group[i] = inputs[first + i].data();
    accumulate_sincos(t, group, count, kBundleDimension, sc.data());
  }
  for (size_t k = 0; k < kBundleDimension; ++k)
    out[k] = quantise_angle(std::atan2(sc[k].sin, sc[k].cos));
  return {};
}

double similarity(Bytes a, Bytes b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  const double* cos_diff = cos_difference_table();
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += cos_diff[size_t(a[i]) * 256 + b[i]];
  return sum / double(a.size());
}

}  // namespace kelvo_hd::fhrr
