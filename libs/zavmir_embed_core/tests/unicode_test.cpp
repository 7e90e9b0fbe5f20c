#include "zavmir_embed_core/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace zavmir_embed_core::unicode {
namespace {

// U+0316 has combining class 220 (below), U+0301 and U+0300 have 230 (above).
TEST(Nfd, DecomposesAndOrdersMarksStablyByClass) {
  struct Case {
    const char* name;
    std::u32string in;
    std::u32string out;
  };
  const Case cases[] = {
      {"two marks swapped", U"a\u0301\u0316", U"a\u0316\u0301"},
      {"equal classes keep their order", U"a\u0301\u0300\u0316", U"a\u0316\u0301\u0300"},
      {"a starter ends the run", U"a\u0301b\u0316\u0301", U"a\u0301b\u0316\u0301"},
      {"decomposed mark joins the run", U"\u00e9\u0316", U"e\u0316\u0301"},
      {"marks before any starter", U"\u0301\u0316x", U"\u0316\u0301x"},
      {"no marks", U"plain", U"plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(nfd(c.in), c.out) << c.name;
}

// A long run of alternating classes: the order must come out right without a quadratic
// sort (an insertion sort here needs about 10^11 steps).
TEST(Nfd, OrdersAMillionMarkRun) {
  constexpr std::size_t kPairs = 500000;
  std::u32string in = U"a";
  for (std::size_t i = 0; i < kPairs; ++i) in += U"\u0301\u0316";
  in += U"z";
  const std::u32string out = nfd(in);
  std::u32string expected = U"a";
  expected.append(kPairs, U'\u0316');
  expected.append(kPairs, U'\u0301');
  expected += U"z";
  EXPECT_TRUE(out == expected);
}

}  // namespace
}  // namespace zavmir_embed_core::unicode
