/*
 * Checks the FHRR phase operations on byte-quantised angles. quantise_angle must truncate, wrap
 * negative angles into [0, 2pi) and send NaN to 0. bundle_impl must average two constant phase
 * vectors to the phase between them. permute_impl must rotate elements towards the end, with the
 * same shift normalisation as the binary code, including INT64_MIN.
 */
#include "kelvo_hd/fhrr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kelvo_hd::fhrr {
namespace {

TEST(FhrrQuantise, TruncatesAndWraps) {
  const double two_pi = 2.0 * 3.14159265358979323846;
  EXPECT_EQ(quantise_angle(0.0), 0);
  EXPECT_EQ(quantise_angle(theta(64)), 64);
  // A negative angle wraps around the circle: -theta(64) lands on 256 - 64 = 192.
  EXPECT_EQ(quantise_angle(-theta(64)), 192);
  // Just below zero wraps to r + 2pi which rounds to 2pi: x = 256 keeps its low 8 bits.
  EXPECT_EQ(quantise_angle(-1e-300), 0);
  // Truncation, not rounding: the largest double below 2pi gives 255 and does not wrap to 0.
  EXPECT_EQ(quantise_angle(std::nextafter(two_pi, 0.0)), 255);
  EXPECT_EQ(quantise_angle(std::nan("")), 0);
}

TEST(FhrrBundle, TwoPhasesMeetHalfway) {
  std::vector<uint8_t> a(kBundleDimension, 0), b(kBundleDimension, 64);
  std::vector<Bytes> in{a, b};
  std::vector<uint8_t> out(kBundleDimension);
  ASSERT_TRUE(bundle_impl(in, out).ok());
  // Phases 0 and 64 meet at 32, and both the first and last elements are checked.
  EXPECT_EQ(out[0], 32);
  EXPECT_EQ(out[kBundleDimension - 1], 32);
}

TEST(FhrrPermute, RotatesTowardsTheEnd) {
  std::vector<uint8_t> v{1, 2, 3, 4, 5};
  std::vector<uint8_t> out(5);
  permute_impl(v, 2, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{4, 5, 1, 2, 3}));
  permute_impl(v, -1, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 3, 4, 5, 1}));
  permute_impl(v, INT64_MIN, out);
  // The expected value uses the same normalisation as the binary permute test. Element i comes
  // from element (i - s) mod 5.
  int64_t s = ((INT64_MIN % 5) + 5) % 5;
  for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(out[size_t(i)], v[size_t(((i - s) % 5 + 5) % 5)]);
}

}  // namespace
}  // namespace kelvo_hd::fhrr
