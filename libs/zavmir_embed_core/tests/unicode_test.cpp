#include "zavmir_embed_core/unicode.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <iterator>
#include <random>
#include <string>

#include "support/utf8.h"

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

// Random mixes of starters, marks of several classes and characters that decompose into
// marks, against utf8proc's own canonical decomposition.
TEST(Nfd, AgreesWithUtf8procOnRandomMixes) {
  const char32_t alphabet[] = {U'a',   U'x',   0x00E9, 0x0301, 0x0300, 0x0316, 0x0327,
                               0x05B0, 0x0F71, 0x1E09, 0x0344, 0x0958, 0x093C, 0xAC00};
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::u32string in;
    const std::size_t len = rng() % 13;
    for (std::size_t i = 0; i < len; ++i) in.push_back(alphabet[rng() % std::size(alphabet)]);
    // utf8proc_map decomposes UTF-8 and orders the marks itself.
    const std::string utf8 = support::utf8::encode(in);
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t out_len =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                     static_cast<utf8proc_ssize_t>(utf8.size()), &out, UTF8PROC_DECOMPOSE);
    ASSERT_GE(out_len, 0);
    const std::string expected(reinterpret_cast<const char*>(out),
                               static_cast<std::size_t>(out_len));
    std::free(out);
    ASSERT_EQ(support::utf8::encode(nfd(in)), expected) << "round " << round;
  }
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
