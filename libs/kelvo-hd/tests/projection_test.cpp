/*
 * Tests the embedded projection matrix and the projection of an embedding to bits. The embedded
 * bytes must hash, by hex SHA-256, to kLockedDigest. decode_matrix must give floats whose bytes
 * equal its input, and must throw support::Fault when a bit is flipped or a byte is missing. Every
 * available kernel must give the same bits as the scalar kernel. project_kernel::accumulate must
 * also match the scalar kernel byte for byte at row counts around the 8- and 16-row group sizes.
 * project rejects a wrong length and non-finite values, and an all-zero embedding yields all-ones
 * bytes.
 */
#include "kelvo_hd/projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "kelvo_hd/codebook.h"
#include "support/fault.h"

namespace kelvo_hd::projection {
namespace {

TEST(Projection, EmbeddedMatrixHasTheLockedDigest) {
  auto bytes = embedded_bytes();
  ASSERT_EQ(bytes.size(), kMatrixBytes);
  auto hex = codebook::hex_digest(codebook::sha256(bytes));
  EXPECT_EQ(std::string_view(hex.data(), hex.size()), kLockedDigest);
  Matrix m = decode_matrix(bytes);
  // The decoded values start with exactly the input bytes, so decoding reinterprets the bytes
  // without converting them.
  EXPECT_EQ(std::memcmp(m.values, bytes.data(), kMatrixBytes), 0);
  // Samples every 9973rd value and expects each to be under 6 in magnitude.
  for (size_t i = 0; i < kRows * kCols; i += 9973) EXPECT_LT(std::fabs(m.values[i]), 6.0f);
}

TEST(Projection, DecodeRefusesWrongLengthAndDigest) {
  std::vector<uint8_t> copy(embedded_bytes().begin(), embedded_bytes().end());
  Matrix m = decode_matrix(copy);
  EXPECT_EQ(std::memcmp(m.values, embedded_bytes().data(), kMatrixBytes), 0);
  // Flipping one bit keeps the length, so the digest check is what fails. The later pop_back then
  // trips the length check, whose message names 15360000 bytes.
  copy[12345] ^= 1;
  try {
    decode_matrix(copy);
    FAIL() << "no fault";
  } catch (const support::Fault& f) {
    EXPECT_NE(std::string(f.what()).find("projection matrix hash drifted from the locked value"),
              std::string::npos);
  }
  copy.pop_back();
  try {
    decode_matrix(copy);
    FAIL() << "no fault";
  } catch (const support::Fault& f) {
    EXPECT_NE(std::string(f.what()).find("projection matrix length is not 15360000 bytes"),
              std::string::npos);
  }
}

TEST(Projection, EveryKernelGivesTheSameBits) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  auto kernels = project_kernel::available();
  for (int trial = 0; trial < 3; ++trial) {
    std::vector<float> emb(kRows);
    // The third trial scales by 1e30, so the sums are huge and only their signs decide the bits.
    // All kernels must still agree.
    for (auto& v : emb) v = normal(rng) * (trial == 2 ? 1e30f : 1.0f);
    auto want = project_with(project_kernel::Kernel::Scalar, emb);
    ASSERT_TRUE(want.ok());
    for (auto k : kernels) {
      auto got = project_with(k, emb);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), want.value()) << "kernel " << int(k);
    }
  }
}

// Row counts around the kernels' group sizes (8 and 16 rows) reach every tail path; the
// accumulators must match the scalar kernel bit for bit, not just in sign.
TEST(Projection, KernelsAgreeOnAccumulatorsForEveryRowCountTail) {
  constexpr size_t cols = 48;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (size_t rows : {1, 7, 8, 9, 15, 16, 17, 24, 31, 33}) {
    std::vector<float> p(rows * cols), emb(rows);
    for (auto& v : p) v = normal(rng);
    // Mixed magnitudes make the sum depend on the order of the additions.
    for (size_t j = 0; j < rows; ++j) emb[j] = normal(rng) * (j % 3 == 0 ? 1e7f : 1e-3f);
    std::vector<float> want(cols);
    project_kernel::accumulate(project_kernel::Kernel::Scalar, p.data(), emb.data(), rows, cols,
                               want.data());
    for (auto k : project_kernel::available()) {
      // got starts as NaN, so a column that a kernel leaves unwritten fails the memcmp.
      std::vector<float> got(cols, NAN);
      project_kernel::accumulate(k, p.data(), emb.data(), rows, cols, got.data());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), cols * sizeof(float)), 0)
          << "kernel " << int(k) << ", " << rows << " rows";
    }
  }
}

TEST(Projection, RejectsBadEmbeddings) {
  std::vector<float> emb(kRows + 1, 0.5f);
  auto r = project(emb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "length mismatch: expected 384, got 385");
  emb.pop_back();
  emb[100] = INFINITY;
  r = project(emb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "input contains a non-finite value");
  std::fill(emb.begin(), emb.end(), 0.0f);
  r = project(emb);
  ASSERT_TRUE(r.ok());
  // All-zero sums give every output bit as 1, so each byte is 0xFF.
  for (uint8_t b : r.value()) EXPECT_EQ(b, 0xFF);
}

}  // namespace
}  // namespace kelvo_hd::projection
