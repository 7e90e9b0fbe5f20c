/*
 * Checks the numeric kernels against double-precision library results. The exp and erf
 * approximations are tested over dense grids. Softmax, bias plus exact GELU, and residual add plus
 * layer norm are tested on a 3 by 37 input.
 */
#include "zavmir_embed_core/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace k = zavmir_embed_core::kernels;

TEST(Kernels, ExpAndErfAreAccurate) {
  for (float x = -80.0f; x <= 80.0f; x += 0.01f) {
    double ref = std::exp(static_cast<double>(x));
    // exp is checked by relative error because its values span e^-80 to e^80; erf, which stays
    // between -1 and 1, is checked by absolute error.
    EXPECT_NEAR(k::exp_approx(x) / ref, 1.0, 3e-7) << x;
  }
  for (float x = -6.0f; x <= 6.0f; x += 0.001f)
    EXPECT_NEAR(k::erf_approx(x), std::erf(static_cast<double>(x)), 5e-7) << x;
}

TEST(Kernels, SoftmaxGeluAndLayerNormMatchTheirDefinitions) {
  const std::size_t rows = 3, cols = 37;
  std::vector<float> x(rows * cols);
  // Inputs range over -30 to 30, large enough that exponentials of the raw values would lose
  // precision; the reference therefore subtracts the row maximum.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i)) * 30.0f;
  std::vector<float> s = x;
  // The row stride equals cols here, so the rows are packed with no gap.
  k::softmax_rows(s.data(), rows, cols, cols, 1.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    double m = -1e30, sum = 0;
    for (std::size_t c = 0; c < cols; ++c) m = std::max(m, static_cast<double>(x[r * cols + c]));
    for (std::size_t c = 0; c < cols; ++c) sum += std::exp(x[r * cols + c] - m);
    for (std::size_t c = 0; c < cols; ++c)
      EXPECT_NEAR(s[r * cols + c], std::exp(x[r * cols + c] - m) / sum, 1e-6);
  }

  std::vector<float> bias(cols, 0.5f), g = x;
  k::add_bias_gelu(g.data(), rows, cols, cols, bias.data());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = x[i] + 0.5;
    // The tolerance grows with |v| because for large inputs GELU is close to v itself.
    EXPECT_NEAR(g[i], 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))),
                1e-5 * std::max(1.0, std::fabs(v)));
  }

  std::vector<float> gamma(cols, 2.0f), beta(cols, 1.0f), ln = x, res(rows * cols, 3.0f);
  // res, all 3, is added to ln before normalising, as the reference mean of x + 3 shows. gamma 2
  // and beta 1 then scale and shift the result.
  k::add_layer_norm(ln.data(), res.data(), rows, cols, gamma.data(), beta.data(), 1e-12f);
  for (std::size_t r = 0; r < rows; ++r) {
    double mean = 0, var = 0;
    for (std::size_t c = 0; c < cols; ++c) mean += x[r * cols + c] + 3.0;
    mean /= cols;
    // Population variance: the sum is divided by cols, not cols - 1.
    for (std::size_t c = 0; c < cols; ++c) var += std::pow(x[r * cols + c] + 3.0 - mean, 2);
    var /= cols;
    for (std::size_t c = 0; c < cols; ++c)
      EXPECT_NEAR(ln[r * cols + c], (x[r * cols + c] + 3.0 - mean) / std::sqrt(var) * 2 + 1, 1e-5);
  }
}
