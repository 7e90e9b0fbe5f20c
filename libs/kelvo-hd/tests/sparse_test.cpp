/*
 * Tests the sparse block code helpers. seed_from_str gives pinned outputs for fixed inputs.
 * pad_to_k fills a code up to kK positions deterministically, keeping the positions it already
 * has. bundle_impl ranks positions first by how often they are named, then by position.
 */
#include "kelvo_hd/sparse.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kelvo_hd/codebook.h"

namespace kelvo_hd::sparse {
namespace {

TEST(Codebook, SeedIsTheBigEndianDigestPrefix) {
  // These are pinned expected outputs for fixed inputs, so any change to how the seed is derived
  // breaks these lines.
  EXPECT_EQ(codebook::seed_from_str("sparse-pad", "[]|[]"), 0x691bca9bb367415dull);
  EXPECT_EQ(codebook::seed_from_str("sparse-pad", "[3, 5]|[7]"), 0x7576b7faab12483cull);
  EXPECT_EQ(codebook::seed_from_str("", ""), 0xe7ac0786668e0ff0ull);
}

TEST(SparsePad, FillsDeterministicallyFromTheSortedOperands) {
  Code x{5, 3}, y{7};
  // Starting from {3, 5, 7}, padding must reach kK = 20 positions that are ascending, distinct and
  // still include 3, 5 and 7.
  Code padded = pad_to_k({3, 5, 7}, x, y);
  ASSERT_EQ(padded.size(), kK);
  EXPECT_TRUE(std::is_sorted(padded.begin(), padded.end()));
  EXPECT_EQ(std::adjacent_find(padded.begin(), padded.end()), padded.end());
  for (uint16_t p : {3, 5, 7}) EXPECT_TRUE(std::binary_search(padded.begin(), padded.end(), p));
  // Operand order within a list does not matter; the lists' roles do.
  Code x2{3, 5};
  EXPECT_EQ(pad_to_k({3, 5, 7}, x2, y), padded);
  // Swapping which list is x and which is y changes the seed text, so the padding differs.
  EXPECT_NE(pad_to_k({3, 5, 7}, y, x), padded);
}

TEST(SparseBundle, RanksByCountThenPosition) {
  Code a{9, 1, 1}, b{9, 4}, c{4, 2};
  std::vector<Positions> in{a, b, c};
  // Only four distinct positions are named, fewer than kK. All four are returned, in ascending
  // order.
  EXPECT_EQ(bundle_impl(in), (Code{1, 2, 4, 9}));
  std::vector<Code> many;
  // Thirty single-position codes name 100 down to 71, each once.
  for (uint16_t i = 0; i < 30; ++i) many.push_back(Code{uint16_t(100 - i)});
  many.push_back(Code{50});
  std::vector<Positions> views(many.begin(), many.end());
  Code got = bundle_impl(views);
  ASSERT_EQ(got.size(), kK);
  // 50 is named twice; the rest are the 19 smallest of the singly named.
  Code want{50};
  // 50 plus 71 through 89 gives 1 + 19 = kK positions. These are the smallest of the positions
  // named once.
  for (uint16_t p = 71; want.size() < kK; ++p)
    if (p != 50) want.push_back(p);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kelvo_hd::sparse
