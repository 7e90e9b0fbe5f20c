/*
 * Checks the matrix-product routines against a plain product computed in double. It covers the
 * packed product over a chosen range of panels for many row counts and a partial panel that writes
 * only its leading columns. It also runs every kernel this CPU reports through supported_kernels,
 * and checks that an unknown kernel name is refused.
 */
#include "zavmir_embed_core/gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace gemm = zavmir_embed_core::gemm;

TEST(Gemm, PackedAndPanelProductsMatchAPlainProductForEveryRowCount) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  const std::size_t out = 96, in = 70;
  std::vector<float> w(out * in);
  for (auto& x : w) x = dist(rng);
  gemm::PackedMatrix packed;
  ASSERT_TRUE(gemm::pack(w.data(), out, in, packed));
  // Row counts run from one to forty and include the neighbours 11, 12 and 13, so rows are covered
  // in calls of many different sizes.
  for (std::size_t rows : {1u, 2u, 5u, 11u, 12u, 13u, 25u, 40u}) {
    std::vector<float> a(rows * in);
    for (auto& x : a) x = dist(rng);
    std::vector<float> c(rows * out, -1.0f);
    // Asks for panels 1 and 2 only. The checks below show a panel is 32 columns wide, so columns
    // 32 to 95 of the 96 outputs are written and columns 0 to 31 must keep their -1 fill.
    gemm::packed_product(rows, a.data(), in, packed, 1, 2, c.data(), out);  // panels 1 and 2
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t j = 0; j < out; ++j) {
        if (j < 32) {
          EXPECT_EQ(c[r * out + j], -1.0f);  // panel 0 untouched
          continue;
        }
        double ref = 0;
        // The reference multiplies row r of a by row j of w, so the packed product computes a
        // times the transpose of w.
        for (std::size_t t = 0; t < in; ++t) ref += double(a[r * in + t]) * w[j * in + t];
        EXPECT_NEAR(c[r * out + j], ref, 1e-4) << rows << " " << r << " " << j;
      }
    // The same row computed within blocks of different sizes gives the same bits.
    std::vector<float> one(out);
    // Recomputes the last row on its own. Exact equality means a row's result must not depend on
    // how many other rows share the call.
    gemm::packed_product(1, a.data() + (rows - 1) * in, in, packed, 1, 2, one.data(), out);
    for (std::size_t j = 32; j < out; ++j) EXPECT_EQ(one[j], c[(rows - 1) * out + j]);
  }
  // A partial panel writes only its columns.
  std::vector<float> a(3 * in, 1.0f), b(in * 40, 0.5f), c(3 * 20, -1.0f);
  // As this call uses them: 3 rows, depth in, a with stride in, b with stride 40, c with stride
  // 20, and 7 columns to write. With a all ones and b all 0.5, each written entry is 0.5 * 70 =
  // 35.
  gemm::panel_product(3, in, a.data(), in, b.data(), 40, c.data(), 20, 7);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t j = 0; j < 20; ++j) EXPECT_EQ(c[r * 20 + j], j < 7 ? 0.5f * in : -1.0f);
}

TEST(Gemm, EveryKernelThisCpuRunsAgreesWithTheReference) {
  std::mt19937 rng(11);
  std::normal_distribution<float> dist;
  const std::size_t k = 45, ldb = 40, cols = 29;
  std::vector<float> b(k * ldb);
  for (auto& x : b) x = dist(rng);
  // supported_kernels lists only what this CPU can run, so the set of kernels tested differs from
  // machine to machine.
  for (const char* name : gemm::supported_kernels()) {
    for (std::size_t rows : {1u, 3u, 4u, 7u, 12u, 19u}) {
      std::vector<float> a(rows * k), c(rows * cols, 0.0f);
      for (auto& x : a) x = dist(rng);
      // cols is both the stride of c and the number of columns written: 29 of b's 40, so b's
      // stride is wider than the product.
      ASSERT_TRUE(gemm::panel_product_with(name, rows, k, a.data(), k, b.data(), ldb, c.data(),
                                           cols, cols));
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < cols; ++j) {
          double ref = 0;
          for (std::size_t t = 0; t < k; ++t) ref += double(a[r * k + t]) * b[t * ldb + j];
          EXPECT_NEAR(c[r * cols + j], ref, 1e-4) << name << " rows " << rows;
        }
    }
  }
  // An unknown name yields false; the null pointers and zero sizes show no product is attempted
  // for it.
  EXPECT_FALSE(
      gemm::panel_product_with("no-such-kernel", 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0));
}
