#include "kelvo_hd/fhrr.h"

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

struct PhaseTables {
  std::array<double, 256> theta;
  std::array<double, 256> sin;
  std::array<double, 256> cos;
};

// Built once with the same libm calls the per-element rule would make.
const PhaseTables& phase_tables() {
  static const PhaseTables tables = [] {
    PhaseTables t;
    for (int b = 0; b < 256; ++b) {
      t.theta[b] = double(b) * 0x1p-8 * kTwoPi;
      t.sin[b] = std::sin(t.theta[b]);
      t.cos[b] = std::cos(t.theta[b]);
    }
    return t;
  }();
  return tables;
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
  double r = std::fmod(a, kTwoPi);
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
  std::vector<double> s(kBundleDimension, 0.0), c(kBundleDimension, 0.0);
  for (Bytes in : inputs) {
    const uint8_t* p = in.data();
    for (size_t k = 0; k < kBundleDimension; ++k) {
      s[k] += t.sin[p[k]];
      c[k] += t.cos[p[k]];
    }
  }
  for (size_t k = 0; k < kBundleDimension; ++k) out[k] = quantise_angle(std::atan2(s[k], c[k]));
  return {};
}

double similarity(Bytes a, Bytes b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  const PhaseTables& t = phase_tables();
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::cos(t.theta[a[i]] - t.theta[b[i]]);
  return sum / double(a.size());
}

}  // namespace kelvo_hd::fhrr
