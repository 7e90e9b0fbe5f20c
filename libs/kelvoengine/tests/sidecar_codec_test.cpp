/*
 * Tests the sidecar codec that writes persisted column, id and ordered indexes to bytes and reads
 * them back. sample builds one file with two tables, the second being a copy whose id and ordered
 * indexes are reset to defaults; the file covers a negative generation, int64 extremes and ordered
 * buckets of several value kinds. encoded wraps encode_sidecar and fails the test if encoding
 * reports an error. The tests check round trips, the refusal of every truncation, trailing byte,
 * random corruption and malformed text, and that an id index with a repeated id comes back
 * unbuilt.
 */
#include "kelvoengine/conn/sidecar_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kelvoengine::conn {
namespace {

TEST(SidecarCodec, ShortestFloatWidth) {
  struct Case {
    double value;
    int width;
  };
  // The width is the smallest of 2, 4 or 8 bytes that holds the value exactly. 65504 fits in 2 but
  // 65505 needs 4, 2^-24 fits in 2 but 2^-25 needs 4, and 1 + 2^-10 fits in 2 but 1 + 2^-11 needs
  // 4. Infinities and NaN take 2, 0.1 needs 8, but the double made from 0.1f fits in 4.
  const std::vector<Case> cases = {
      {0.0, 2},
      {-0.0, 2},
      {1.5, 2},
      {65504.0, 2},
      {65505.0, 4},
      {-2.0, 2},
      {std::ldexp(1, -24), 2},
      {std::ldexp(1, -25), 4},
      {std::ldexp(3, -24), 2},
      {1.0 + std::ldexp(1, -10), 2},
      {1.0 + std::ldexp(1, -11), 4},
      {0.1, 8},
      {1e300, 8},
      {INFINITY, 2},
      {-INFINITY, 2},
      {std::nan(""), 2},
      {static_cast<double>(0.1f), 4},
      {131072.0, 4},
      {std::ldexp(1, -149), 4},
  };
  for (const Case& c : cases) EXPECT_EQ(shortest_float_width(c.value), c.width) << c.value;
}

PersistedColIndexes sample() {
  PersistedColIndexes file;
  PersistedTableIndex t;
  file.database_id = "0123456789abcdef0123456789abcdef";
  t.table = "records";
  t.columns = {"kind", "owner"};
  // A negative generation and the int64 minimum and maximum values check that signed values
  // survive encoding at their edges.
  t.generation = -3;
  t.row_count = 4;
  auto col_map = std::make_shared<exec::ColIndex::Map>();
  const std::int64_t note[] = {1, 2, -7};
  const std::int64_t five[] = {std::numeric_limits<std::int64_t>::min(), 4};
  (*col_map)["kind"].assign("t:note", note);
  (*col_map)["owner"].assign("i:5", five);
  t.index = exec::ColIndex({"kind", "owner"});
  t.index.adopt(col_map, true);
  auto id_map = std::make_shared<exec::IdIndex::Map>();
  const std::int64_t a = 1, b = std::numeric_limits<std::int64_t>::max();
  id_map->assign("a", std::span(&a, 1));
  id_map->assign("b", std::span(&b, 1));
  t.id_index.adopt(id_map, true);
  exec::OrderedColIndex::Buckets buckets;
  // Each bucket key pairs a class number with a value: an empty monostate, an integer, a real, a
  // text and bytes, so every value kind is written and read.
  buckets[{0, {std::monostate{}}}] = {3};
  buckets[{1, {std::int64_t{-1}}}] = {1};
  buckets[{1, {1.5}}] = {2, 4};
  buckets[{2, {std::string("x")}}] = {5};
  buckets[{3, {kelvobrain::codec::Bytes{0x00, 0xFF}}}] = {6};
  t.ordered_index = exec::OrderedColIndex("kind");
  t.ordered_index.adopt(std::move(buckets), true);
  file.tables.push_back(t);
  // The second table keeps the same column index but resets the id and ordered indexes, so both
  // the filled and the default forms are encoded.
  t.table = "zeta";
  t.id_index = exec::IdIndex();
  t.ordered_index = exec::OrderedColIndex();
  file.tables.push_back(t);
  return file;
}

std::vector<std::uint8_t> encoded(const PersistedColIndexes& file) {
  std::string error;
  auto bytes = encode_sidecar(file, error);
  EXPECT_TRUE(bytes) << error;
  // On failure an empty vector is returned, so later decode checks fail instead of reading from a
  // missing value.
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TEST(SidecarCodec, RoundTripKeepsEveryField) {
  const PersistedColIndexes file = sample();
  const std::vector<std::uint8_t> bytes = encoded(file);
  auto back = decode_sidecar(bytes);
  ASSERT_TRUE(back);
  // The decoder reports format version 3 for what the encoder writes.
  EXPECT_EQ(back->format_version, 3u);
  EXPECT_EQ(back->database_id, file.database_id);
  ASSERT_EQ(back->tables.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const PersistedTableIndex& a = file.tables[i];
    const PersistedTableIndex& b = back->tables[i];
    EXPECT_EQ(a.table, b.table);
    EXPECT_EQ(a.columns, b.columns);
    EXPECT_EQ(a.generation, b.generation);
    EXPECT_EQ(a.row_count, b.row_count);
    EXPECT_EQ(a.index.columns(), b.index.columns());
    EXPECT_EQ(*a.index.map(), *b.index.map());
    EXPECT_EQ(a.index.built(), b.index.built());
    EXPECT_EQ(*a.id_index.map(), *b.id_index.map());
    EXPECT_EQ(a.id_index.built(), b.id_index.built());
    EXPECT_EQ(a.ordered_index.column(), b.ordered_index.column());
    EXPECT_EQ(a.ordered_index.built(), b.ordered_index.built());
    ASSERT_EQ(a.ordered_index.buckets().size(), b.ordered_index.buckets().size());
    auto ib = b.ordered_index.buckets().begin();
    for (const auto& [key, bucket] : a.ordered_index.buckets()) {
      EXPECT_EQ(key.cls, ib->first.cls);
      EXPECT_EQ(key.key.kind(), ib->first.key.kind());
      // Keys are compared by kind as well as by value, so a real must not come back as another
      // kind.
      EXPECT_TRUE(key.key == ib->first.key);
      EXPECT_EQ(bucket, ib->second);
      ++ib;
    }
  }
  // Encoding the decoded file gives the same bytes (the maps were rebuilt with the same
  // contents; hash order may differ, so compare sizes only).
  EXPECT_EQ(encoded(*back).size(), bytes.size());
}

TEST(SidecarCodec, EveryTruncationAndTrailingByteIsRefused) {
  const std::vector<std::uint8_t> bytes = encoded(sample());
  // Every prefix, from 0 bytes up to one byte short of the full length, must be refused.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(decode_sidecar(std::span(bytes.data(), n))) << n;
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_sidecar(longer));
}

TEST(SidecarCodec, RandomCorruptionNeverCrashes) {
  const std::vector<std::uint8_t> bytes = encoded(sample());
  std::mt19937 rng(7);
  int decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bad = bytes;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
    // A random overwrite can leave the bytes unchanged; such copies are skipped so only damaged
    // inputs count toward decoded.
    if (bad != bytes && decode_sidecar(bad)) ++decoded;
  }
  EXPECT_EQ(decoded, 0);  // the checksum catches every damaged byte
  // Huge declared lengths are refused before anything is reserved.
  const std::vector<std::uint8_t> huge = {0xA2, 0x66, 't',  'a',  'b',  'l',  'e',  's', 0x9B,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(decode_sidecar(huge));
}

TEST(SidecarCodec, SharedIdsAreStoredUnbuilt) {
  PersistedColIndexes file = sample();
  exec::IdIndex& id = file.tables[0].id_index;
  // Adding a second row for id "a" makes the file store the id index unbuilt and empty, while the
  // column index stays built.
  id.insert("a", 42);  // a second row of id "a": the file keeps one key per id
  auto back = decode_sidecar(encoded(file));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->tables[0].id_index.built());
  EXPECT_TRUE(back->tables[0].id_index.map()->empty());
  EXPECT_TRUE(back->tables[0].index.built());
}

TEST(SidecarCodec, MalformedUtf8TextIsRefused) {
  PersistedColIndexes file = sample();
  const std::vector<std::string> bad = {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                        "abc\xFF"};
  for (const std::string& text : bad) {
    file.tables[0].table = text;
    // encoded expects encoding to succeed, so each malformed name is written and must then be
    // refused by the decoder. The size is printed instead of the text.
    EXPECT_FALSE(decode_sidecar(encoded(file))) << text.size();
  }
  file.tables[0].table = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  // A well-formed name containing multi-byte sequences must decode.
  EXPECT_TRUE(decode_sidecar(encoded(file)));
}

}  // namespace
}  // namespace kelvoengine::conn
