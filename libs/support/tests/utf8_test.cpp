/*
 * Tests the UTF-8 routines three ways: hand-picked boundary and ill-formed inputs against Python's
 * replace decoding, a file of random byte strings with Python's output, and an append-then-decode
 * round trip over every scalar value. For each hand-picked case, decode_lossy, to_valid and
 * decode_strict must all agree.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace support::utf8 {
namespace {

// A lone "-" stands for empty input, as to_hex writes it, since an empty field cannot be read with
// >>; an odd trailing digit is dropped by the loop bound.
std::string from_hex(const std::string& hex) {
  if (hex == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out.empty() ? "-" : out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::u32string expected;
};

// The expectations are Python's bytes.decode("utf-8", "replace").
TEST(Utf8, DecodesLikePythonReplace) {
  const char32_t R = kReplacement;
  // Expectations follow decode_unit: in "\xC3\x41\x42" only C3 is one bad unit since 41 is outside
  // 80..BF, while in "\xED\xA0\x80" ED caps its second byte at 9F, so each byte is its own unit.
  const Case cases[] = {
      {"failed continuation starts the next unit", "\xC3\x41\x42", {R, U'A', U'B'}},
      {"surrogate lead: one unit per byte", "\xED\xA0\x80", {R, R, R}},
      {"truncated at end: one unit", "\xE2\x82", {R}},
      {"complete three bytes", "\xE2\x82\xAC", {0x20AC}},
      {"truncated four bytes: one unit", "\xF0\x9F\x98", {R}},
      {"complete four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"overlong two bytes", "\xC0\xAF", {R, R}},
      {"overlong three bytes", "\xE0\x80\xAF", {R, R, R}},
      {"five-byte form", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}},
      {"lone continuations", "\x80\xBF", {R, R}},
      {"two good bytes then ASCII", "\xE1\x80\x41", {R, U'A'}},
      {"cut four-byte then two-byte", "\xF1\x80\x80\xC2\xA9", {R, 0xA9}},
      {"last before surrogates", "\xED\x9F\xBF", {0xD7FF}},
      {"U+FFFF", "\xEF\xBF\xBF", {0xFFFF}},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"NUL and ASCII", std::string("a\0b", 3), {U'a', 0, U'b'}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_lossy(c.bytes), c.expected) << c.name;
    // to_valid copies well-formed runs byte for byte, so it must equal re-encoding the lossy
    // decode.
    EXPECT_EQ(to_valid(c.bytes), encode(c.expected)) << c.name;
    // A case counts as well-formed exactly when its expectation holds no U+FFFD; no case expects a
    // literal U+FFFD.
    const bool well_formed = c.expected.find(kReplacement) == std::u32string::npos;
    EXPECT_EQ(decode_strict(c.bytes).has_value(), well_formed) << c.name;
  }
}

// Random strings (generated with Python, tools/gen_utf8_cases.py) and Python's result.
TEST(Utf8, MatchesPythonOnRandomBytes) {
  std::ifstream in(SUPPORT_UTF8_CASES);
  ASSERT_TRUE(in) << "cannot open " << SUPPORT_UTF8_CASES;
  std::string line;
  int checked = 0;
  // Each line holds two hex fields: the raw input and the expected replace-decoded bytes.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string raw_hex, expected_hex;
    ASSERT_TRUE(fields >> raw_hex >> expected_hex) << line;
    const std::string raw = from_hex(raw_hex);
    EXPECT_EQ(to_hex(to_valid(raw)), expected_hex) << "input " << raw_hex;
    EXPECT_EQ(to_hex(encode(decode_lossy(raw))), expected_hex) << "input " << raw_hex;
    ++checked;
  }
  // The count catches a truncated or empty file that would otherwise pass with no checks.
  EXPECT_EQ(checked, 2000);
}

TEST(Utf8, EncodeRoundTripsEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Jumping from U+D800 to U+E000 skips the surrogates, which are not scalar values and which
    // decode_unit rejects after ED.
    if (cp == 0xD800) cp = 0xE000;
    std::string bytes;
    append(bytes, cp);
    const Unit u = decode_unit(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // A len equal to the byte count shows append wrote exactly one complete unit.
    ASSERT_TRUE(u.valid && u.cp == cp && u.len == bytes.size())
        << std::hex << static_cast<std::uint32_t>(cp);
  }
}

}  // namespace
}  // namespace support::utf8
