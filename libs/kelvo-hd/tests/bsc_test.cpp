/*
 * Checks the binary spatter code operations against slow references that follow each rule
 * directly. bundle_impl's bit-sliced counter is compared with a per-bit majority, and permute_impl
 * with an explicit bit rotation. bind and every available XOR kernel are compared with bytewise
 * XOR, and xor_popcount and every popcount kernel with a per-byte popcount. Each generator has a
 * fixed seed, so a failing case repeats exactly. Lengths sit on both sides of byte, word and block
 * boundaries so that the tail paths run. The HvError texts, and the order in which bundle_impl
 * reports them, are pinned as exact strings.
 */
#include "kelvo_hd/bsc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kelvo_hd/errors.h"

namespace kelvo_hd::bsc {
namespace {

// Each byte keeps only the low 8 bits of one 64-bit draw.
std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Majority per bit straight from the rule: 2 * ones >= n.
std::vector<uint8_t> naive_majority(const std::vector<std::vector<uint8_t>>& in, size_t nbytes) {
  std::vector<uint8_t> bits(nbytes * 8, 0);
  for (size_t i = 0; i < nbytes * 8; ++i) {
    size_t ones = 0;
    // Bits are read most significant first: bit i is bit 7 - i % 8 of byte i / 8. For example, i =
    // 9 reads the second-highest bit of byte 1.
    for (const auto& v : in) ones += (v[i / 8] >> (7 - i % 8)) & 1;
    // Ties go to one: with two inputs and a single set bit, 2 * 1 >= 2 gives 1.
    bits[i] = 2 * ones >= in.size();
  }
  return pack_bits_msb(bits);
}

TEST(BscBundle, BitSlicedCounterMatchesPerBitMajority) {
  std::mt19937_64 rng(7);
  // Input counts cross every plane boundary of the counter; lengths cover partial words.
  for (size_t n : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 64, 100, 255, 256, 257}) {
    for (size_t nbytes : {1, 7, 8, 9, 16, 23, 1250}) {
      std::vector<std::vector<uint8_t>> in;
      for (size_t i = 0; i < n; ++i) {
        // Skewed bits as well as uniform ones, so that counts land near the threshold.
        auto v = random_bytes(rng, nbytes);
        // Every third input is ANDed with another random byte, so about a quarter of its bits are
        // set. This pulls the counts towards the majority threshold.
        if (i % 3 == 0)
          for (auto& b : v) b &= uint8_t(rng());
        in.push_back(v);
      }
      std::vector<Bytes> spans(in.begin(), in.end());
      std::vector<uint8_t> out(nbytes);
      // The bit count and the output size always agree here (nbytes * 8 and nbytes), so only the
      // result is under test.
      ASSERT_TRUE(bundle_impl(spans, nbytes * 8, out).ok());
      EXPECT_EQ(out, naive_majority(in, nbytes)) << "n=" << n << " nbytes=" << nbytes;
    }
  }
}

TEST(BscBundle, ErrorsComeInOrder) {
  std::vector<uint8_t> a(2), b(3);
  std::vector<Bytes> spans{a, b};
  std::vector<uint8_t> out(2);
  // Both checks fail in this call. The output holds 16 bits but 12 are asked for, and b is 3 bytes
  // instead of 2. The expected text shows that the bit count is checked before the operand
  // lengths.
  auto r = bundle_impl(spans, 12, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "length mismatch: expected 16, got 12");
  // With the bit count now matching, the next check reports the 3-byte operand against the
  // expected 2.
  r = bundle_impl(spans, 16, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "length mismatch: expected 2, got 3");
}

TEST(BscPermute, MatchesBitRotation) {
  std::mt19937_64 rng(3);
  for (size_t len : {1, 2, 3, 9, 1250}) {
    auto v = random_bytes(rng, len);
    auto bits = unpack_bits_msb(v);
    const int64_t n = int64_t(len * 8);
    for (int64_t shift : {int64_t(0), int64_t(1), int64_t(-1), int64_t(7), int64_t(8), int64_t(13),
                          n - 1, n, n + 5, -n - 3, INT64_MIN, INT64_MAX}) {
      // Folds any shift into [0, n). For n = 8, a shift of -1 gives ((-1 % 8) + 8) % 8 = 7.
      // Because % runs before + n, INT64_MIN and INT64_MAX never overflow.
      int64_t s = ((shift % n) + n) % n;
      std::vector<uint8_t> want_bits(bits.size());
      // Output bit i takes input bit i - s, so bits move towards the end. With s = 1, want[1] =
      // bits[0] and want[0] wraps to bits[n - 1].
      for (int64_t i = 0; i < n; ++i) want_bits[size_t(i)] = bits[size_t(((i - s) % n + n) % n)];
      std::vector<uint8_t> out(len);
      permute_impl(v, shift, out);
      EXPECT_EQ(out, pack_bits_msb(want_bits)) << "len=" << len << " shift=" << shift;
    }
  }
}

TEST(BscBind, XorOverBlocksWordsAndTail) {
  std::mt19937_64 rng(4);
  for (size_t len : {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 71, 127, 128, 129, 191, 1250}) {
    auto a = random_bytes(rng, len), b = random_bytes(rng, len);
    std::vector<uint8_t> want(len), out(len);
    for (size_t i = 0; i < len; ++i) want[i] = uint8_t(a[i] ^ b[i]);
    ASSERT_TRUE(kelvo_hd::bsc::bind(a, b, out).ok());
    EXPECT_EQ(out, want) << "len " << len;
    for (XorKernel k : available_xor_kernels()) {
      // A guard byte past the end: no kernel writes beyond the output.
      std::vector<uint8_t> guarded(len + 1, 0xA5);
      // The kernel sees a span of exactly len bytes, so a write to guarded[len] would change the
      // 0xA5 guard.
      xor_with(k, a, b, std::span<uint8_t>(guarded.data(), len));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), guarded.begin())) << int(k) << " " << len;
      EXPECT_EQ(guarded[len], 0xA5) << "kernel " << int(k) << " len " << len;
    }
  }
}

TEST(BscDistance, PopcountOverWordsAndTail) {
  std::mt19937_64 rng(5);
  for (size_t len : {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1250}) {
    auto a = random_bytes(rng, len), b = random_bytes(rng, len);
    uint64_t want = 0;
    // Per-byte reference: the Hamming distance is the total count of set bits in a ^ b.
    for (size_t i = 0; i < len; ++i) want += size_t(__builtin_popcount(a[i] ^ b[i]));
    EXPECT_EQ(xor_popcount(a, b), want);
    for (PopcountKernel k : available_popcount_kernels())
      EXPECT_EQ(xor_popcount_with(k, a, b), want) << "kernel " << int(k) << " len " << len;
  }
}

TEST(HvError, DisplayTexts) {
  EXPECT_EQ(HvError::length_mismatch(384, 383).display(), "length mismatch: expected 384, got 383");
  EXPECT_EQ(HvError::operands_differ(3, 4).display(), "operands differ in length: 3 vs 4");
  EXPECT_EQ(HvError::non_finite().display(), "input contains a non-finite value");
  // The display text wraps the role in quotes and escapes its inner quote with a backslash.
  EXPECT_EQ(HvError::unknown_role("sub\"ject").display(), "unknown role \"sub\\\"ject\"");
  EXPECT_EQ(HvError::missing_role_codebook(2048).display(), "no role codebook for dimension 2048");
}

}  // namespace
}  // namespace kelvo_hd::bsc
