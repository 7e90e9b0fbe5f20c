/*
 * Tests the safetensors parser on file images built in memory. A valid two-tensor file must parse,
 * with the F32 view pointing into the data region and precise messages for wrong shape, dtype and
 * name. A table of damaged files must each be rejected with a Safetensors error containing an
 * expected phrase. A missing path must be reported as an io error.
 */
#include "zavmir_embed_core/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace st = zavmir_embed_core::safetensors;

namespace {

// A file image: 8-byte length, header padded with spaces to a multiple of 8, then data.
std::vector<std::byte> image(std::string header, std::size_t data_bytes) {
  while ((8 + header.size()) % 8) header += ' ';
  // Layout: the 8-byte header length, then the header, then the data bytes.
  std::vector<std::byte> out(8 + header.size() + data_bytes);
  std::uint64_t n = header.size();
  // The header length is written little-endian, low byte first.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((n >> (8 * i)) & 0xFF);
  std::memcpy(out.data() + 8, header.data(), header.size());
  // Data bytes count 0, 1, 2 and so on, each cut to its low eight bits.
  for (std::size_t i = 0; i < data_bytes; ++i)
    out[8 + header.size() + i] = static_cast<std::byte>(i);
  return out;
}

// w is 2x3 F32, 24 bytes at offsets 0 to 24, and i is one I64, 8 bytes at 24 to 32, so the data
// region must be exactly 32 bytes.
const std::string kGood =
    R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
    R"("i":{"dtype":"I64","shape":[1],"data_offsets":[24,32]}})";

}  // namespace

TEST(SafeTensors, ParsesValidHeaderAndChecksTensors) {
  auto bytes = image(kGood, 32);
  auto r = st::SafeTensors::parse(bytes);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Two tensors: the __metadata__ entry is not counted.
  EXPECT_EQ(r.value().tensors().size(), 2u);
  auto w = r.value().f32("w", {2, 3});
  ASSERT_TRUE(w.ok());
  // f32 returns a pointer into the parsed buffer itself, at data offset 0, which lies 32 bytes
  // before the end of the image.
  EXPECT_EQ(reinterpret_cast<const std::byte*>(w.value()), bytes.data() + bytes.size() - 32);

  EXPECT_EQ(r.value().f32("w", {3, 2}).error().display(),
            "safetensors error: tensor w has shape [2, 3], expected [3, 2]");
  EXPECT_EQ(r.value().f32("i", {1}).error().display(),
            "safetensors error: tensor i has dtype I64, expected F32");
  EXPECT_EQ(r.value().f32("nope", {1}).error().display(),
            "safetensors error: tensor nope is missing");
}

TEST(SafeTensors, RejectsEveryKindOfDamage) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    const char* expect;  // substring of the message
  };
  auto good = image(kGood, 32);
  // Dropping the last data byte leaves tensor i ending past the data region.
  std::vector<std::byte> truncated(good.begin(), good.end() - 1);
  std::vector<std::byte> huge_len = good;
  // Setting the top length byte to 0x7F makes the declared header length enormous, over the
  // parser's limit.
  huge_len[7] = std::byte{0x7F};
  std::vector<std::byte> long_len = good;
  // kGood's header is shorter than 256 bytes, so only byte 0 of its length was non-zero. These two
  // bytes set the length to 0x01F8 = 504, longer than the whole image.
  long_len[0] = std::byte{0xF8};
  long_len[1] = std::byte{0x01};
  // 200 nested brackets: the expected error concerns depth, not the JSON left unterminated.
  std::string deep(200, '[');
  // Worked cases: shape [3] F32 needs 12 bytes but the offsets span 8. Shape [0] needs 0 bytes,
  // yet offsets 8 to 0 run backwards. 2^32 * 2^32 * 16 elements would wrap to 0 bytes in 64-bit
  // arithmetic and match offsets [0,0], so "do not match" shows the overflow is caught. Offsets 1
  // to 5 put an F32 off its 4-byte alignment.
  std::vector<Case> cases = {
      {"empty", {}, "too short"},
      {"short", std::vector<std::byte>(5), "too short"},
      {"truncated data", truncated, "outside the data region"},
      {"length over limit", huge_len, "exceeds the limit"},
      {"length past end", long_len, "exceeds the file"},
      {"not json", image("{\"w\": ", 0), "not valid JSON"},
      {"not object", image("[1,2]", 0), "not a JSON object"},
      {"deep nesting", image(deep, 0), "nests deeper"},
      {"unknown dtype", image(R"({"w":{"dtype":"F8","shape":[1],"data_offsets":[0,1]}})", 8),
       "unknown dtype F8"},
      {"negative dim", image(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 8),
       "negative"},
      {"size mismatch", image(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 16),
       "do not match"},
      {"reversed offsets", image(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 16),
       "outside"},
      {"overflowing shape",
       image(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,0]}})", 0),
       "do not match"},
      {"missing field", image(R"({"w":{"dtype":"F32","shape":[1]}})", 8), "lacks"},
      {"float offsets", image(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0.0,4]}})", 8),
       "pair of offsets"},
      {"misaligned", image(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[1,5]}})", 8),
       "aligned"},
  };
  for (const auto& c : cases) {
    auto r = st::SafeTensors::parse(c.bytes);
    // ASSERT stops at the first damaged image that is wrongly accepted and names it.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), zavmir_embed_core::EmbedError::Kind::Safetensors) << c.name;
    EXPECT_NE(r.error().display().find(c.expect), std::string::npos)
        << c.name << ": " << r.error().display();
    // Every parse failure message begins with the safetensors prefix.
    EXPECT_EQ(r.error().display().rfind("safetensors error: ", 0), 0u) << c.name;
  }
}

TEST(SafeTensors, MissingFileIsAnIoError) {
  auto r = st::SafeTensors::open("/nonexistent/model.safetensors");
  ASSERT_FALSE(r.ok());
  // A file that cannot be opened gives an io error, not a Safetensors one, and its message
  // includes the path.
  EXPECT_EQ(r.error().display().rfind("io error: cannot open /nonexistent/model.safetensors", 0),
            0u);
}
