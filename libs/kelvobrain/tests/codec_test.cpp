/*
 * Tests the codec's varints, records and UTF-8 check against exact byte encodings, random round
 * trips and every decode error. Varints are big-endian, seven bits per byte with a continuation
 * bit, and the ninth byte carries a full eight bits. A record is a header-size varint, then one
 * serial-type varint per column, then the column bodies. Text and blob serial types here are the
 * opposite of SQLite's. Errors are compared by their detail string, after checking that their kind
 * is Integrity.
 */
#include "kelvobrain/codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace kelvobrain::codec {
namespace {

// Uses EXPECT rather than ASSERT so that a wrong kind is reported and the detail is still returned
// for the caller's comparison.
std::string detail_of(const StoreError& e) {
  EXPECT_EQ(e.kind, StoreError::Kind::Integrity) << e.debug();
  return e.detail;
}

// Each int is truncated to a byte, so literal lists can mix hex values and characters.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Varint, LengthsAtEveryBoundaryAndRoundTrip) {
  for (std::size_t n = 1; n <= 9; ++n) {
    // For n bytes the range is 2^(7(n-1)) to 2^(7n)-1. For example, n = 2 covers 128..16383. For n
    // = 9 the ceiling is all ones because the ninth byte holds eight bits: 7*8 + 8 = 64.
    const std::uint64_t lo = n == 1 ? 0 : std::uint64_t{1} << (7 * (n - 1));
    const std::uint64_t hi = n == 9 ? ~std::uint64_t{0} : (std::uint64_t{1} << (7 * n)) - 1;
    for (std::uint64_t v : {lo, lo + 1, hi - 1, hi}) {
      const Bytes enc = encode_varint(v);
      ASSERT_EQ(enc.size(), n) << v;
      ASSERT_EQ(varint_len(v), n);
      auto dec = decode_varint(enc.data(), enc.size(), 0);
      ASSERT_TRUE(dec.ok());
      EXPECT_EQ(dec.value().value, v);
      EXPECT_EQ(dec.value().length, n);
    }
  }
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20000; ++i) {
    // Shifting right by a random amount spreads the values over all nine lengths; unshifted random
    // values would almost all take nine bytes.
    const std::uint64_t v = rng() >> (rng() % 64);
    Bytes enc(3, 0xee);  // decoding at a non-zero position
    append_varint(enc, v);
    // The reported length must equal exactly the appended bytes, so the decoder neither reads past
    // the value nor counts the three prefix bytes.
    auto dec = decode_varint(enc.data(), enc.size(), 3);
    ASSERT_TRUE(dec.ok());
    ASSERT_EQ(dec.value().value, v);
    ASSERT_EQ(dec.value().length, enc.size() - 3);
  }
}

TEST(Varint, KnownEncodings) {
  EXPECT_EQ(encode_varint(0), bytes({0x00}));
  EXPECT_EQ(encode_varint(127), bytes({0x7f}));
  EXPECT_EQ(encode_varint(128), bytes({0x81, 0x00}));
  EXPECT_EQ(encode_varint(~std::uint64_t{0}),
            bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // -1 as a key: nine bytes.
  EXPECT_EQ(encode_varint(static_cast<std::uint64_t>(std::int64_t{-1})).size(), 9u);
}

TEST(Varint, TruncatedInputFails) {
  const Bytes nine = encode_varint(~std::uint64_t{0});
  // Every byte of this encoding has the continuation bit set, so each prefix of length 0..8 ends
  // mid-varint and must fail.
  for (std::size_t len = 0; len < nine.size(); ++len) {
    auto r = decode_varint(nine.data(), len, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(detail_of(r.error()), "varint: buffer too short");
  }
  const Bytes one = bytes({0x05});
  // A start position equal to the buffer size leaves nothing to read.
  auto r = decode_varint(one.data(), one.size(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(detail_of(r.error()), "varint: buffer too short");
}

Value random_value(std::mt19937_64& rng) {
  // Picks null, integer, real, text or blob with equal odds.
  switch (rng() % 5) {
    case 0:
      return Value::null();
    case 1: {
      // Bias towards the serial-type boundaries.
      static const std::int64_t edges[] = {0,
                                           1,
                                           -1,
                                           127,
                                           128,
                                           -128,
                                           -129,
                                           32767,
                                           32768,
                                           -32768,
                                           -32769,
                                           (1ll << 31) - 1,
                                           1ll << 31,
                                           -(1ll << 31),
                                           -(1ll << 31) - 1,
                                           std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max()};
      if (rng() % 2) return Value::integer(edges[rng() % std::size(edges)]);
      // The arithmetic right shift keeps the sign, so small and large magnitudes of both signs all
      // occur.
      return Value::integer(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    }
    case 2: {
      // A random bit pattern also yields infinities, subnormals and -0.0, which exercise the
      // 8-byte real body.
      const double d = std::bit_cast<double>(rng());
      return Value::real(std::isnan(d) ? 0.5 : d);  // NaN != NaN would break ==
    }
    case 3: {
      std::string s;
      const std::size_t n = rng() % 40;
      // Each piece is a complete one- to four-byte UTF-8 sequence, so generated text is always
      // valid and decodes without error.
      static const char* pieces[] = {"a", "Z", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
      for (std::size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
      return Value::text(s);
    }
    default: {
      // One blob in eight is up to 2999 bytes; the rest are under 40.
      Bytes b(rng() % (rng() % 8 == 0 ? 3000 : 40));
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return Value::blob(b);
    }
  }
}

TEST(Record, RandomRoundTripsAndTruncations) {
  std::mt19937_64 rng(42);
  for (int iter = 0; iter < 3000; ++iter) {
    // Every 50th iteration makes up to 299 columns, so the header can exceed 127 bytes and its
    // size needs a multi-byte varint.
    std::vector<Value> values(rng() % (iter % 50 == 0 ? 300 : 12));
    for (auto& v : values) v = random_value(rng);
    const Bytes rec = encode_record(values);

    // At an offset inside a larger buffer, with trailing bytes that are ignored.
    Bytes buf(5, 0xaa);
    buf.insert(buf.end(), rec.begin(), rec.end());
    buf.push_back(0x77);
    // Decoding starts at offset 5, after the 0xaa padding. The trailing 0x77 must be left unread.
    auto dec = decode_record(buf.data(), buf.size(), 5);
    ASSERT_TRUE(dec.ok()) << dec.error().debug();
    ASSERT_EQ(dec.value(), values);

    std::vector<bool> wanted(values.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) wanted[i] = rng() % 2;
    // Columns whose mask bit is false must come back as null rather than their stored value.
    auto cols = decode_record_columns(rec.data(), rec.size(), 0, wanted);
    ASSERT_TRUE(cols.ok());
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(cols.value()[i], wanted[i] ? values[i] : Value::null());
    }

    // Every strict prefix is rejected, never read past.
    const std::size_t cut = rng() % rec.size();
    // rec is never empty, since it always holds at least the header-size byte. So cut ranges over
    // 0..size-1 and the prefix is always strictly shorter.
    Bytes prefix(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(cut));
    ASSERT_FALSE(decode_record(prefix.data(), prefix.size(), 0).ok()) << cut;
  }
}

TEST(Record, KnownEncodings) {
  // The header size counts its own byte, so a record with no columns is just 0x01.
  EXPECT_EQ(encode_record({}), bytes({0x01}));
  auto empty = decode_record(bytes({0x01}).data(), 1, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());

  const std::vector<Value> ints = {Value::integer(0), Value::integer(1), Value::integer(-1),
                                   Value::integer(std::int64_t{1} << 31)};
  // Header size 5 is one size byte plus four one-byte types. 0 and 1 use types 8 and 9, with no
  // body. -1 uses type 1, with the one-byte body 0xff. 2^31 does not fit a signed 4-byte body, so
  // it takes type 6 and eight big-endian bytes.
  EXPECT_EQ(encode_record(ints),
            bytes({0x05, 0x08, 0x09, 0x01, 0x06, 0xff, 0, 0, 0, 0, 0x80, 0, 0, 0}));

  const std::vector<Value> empties = {Value::text(""), Value::blob({})};
  // An empty text is type 12 and an empty blob is type 13. Text lengths map to 12 + 2n and blob
  // lengths to 13 + 2n.
  EXPECT_EQ(encode_record(empties), bytes({0x03, 0x0c, 0x0d}));

  const std::vector<Value> real = {Value::real(1.0)};
  // Type 7 is an 8-byte big-endian IEEE 754 double; 1.0 is 0x3ff0000000000000.
  EXPECT_EQ(encode_record(real), bytes({0x02, 0x07, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));

  // 127 one-byte serial types: h = 127, the header size needs two bytes: 129.
  const std::vector<Value> nulls(127);
  const Bytes rec = encode_record(nulls);
  ASSERT_EQ(rec.size(), 129u);
  // 0x81 0x01 decodes to 1*128 + 1 = 129. Nulls have no body, so the record is all header.
  EXPECT_EQ(rec[0], 0x81);
  EXPECT_EQ(rec[1], 0x01);
  auto dec = decode_record(rec.data(), rec.size(), 0);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(dec.value().size(), 127u);
}

TEST(Record, SqliteTextBlobConventionIsSwapped) {
  // Text "ab" under SQLite's code (13 + 2n = 17) decodes here as a blob, and vice versa.
  const Bytes rec = bytes({0x03, 0x11, 0x10, 'a', 'b', 'c', 'd'});
  auto dec = decode_record(rec.data(), rec.size(), 0);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(dec.value()[0], Value::blob(Bytes{'a', 'b'}));
  EXPECT_EQ(dec.value()[1], Value::text("cd"));
}

TEST(Record, ColumnSelection) {
  const std::vector<Value> values = {Value::integer(7), Value::text("x"), Value::real(2.5)};
  const Bytes rec = encode_record(values);
  // A mask shorter than the column count leaves the uncovered columns null. An empty mask yields
  // three nulls.
  auto none = decode_record_columns(rec.data(), rec.size(), 0, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), std::vector<Value>(3));
  auto last = decode_record_columns(rec.data(), rec.size(), 0, {false, false, true});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value(), (std::vector<Value>{Value(), Value(), Value::real(2.5)}));
  // Skipped columns are not decoded: invalid UTF-8 in an unwanted text is not an error.
  const Bytes bad = bytes({0x03, 0x0e, 0x01, 0xff, 0x05});
  auto skip = decode_record_columns(bad.data(), bad.size(), 0, {false, true});
  ASSERT_TRUE(skip.ok());
  EXPECT_EQ(skip.value()[1], Value::integer(5));
}

// Checks that the value is at least 2^56, so its varint takes all nine bytes.
Bytes varint9(std::uint64_t v) {
  Bytes b = encode_varint(v);
  EXPECT_EQ(b.size(), 9u);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Record, EveryDecodeError) {
  // 13 + 2^63 is odd, so it is a blob type whose length is 2^63 / 2 = 2^62.
  const std::uint64_t huge_blob = 13 + (std::uint64_t{1} << 63);  // body 2^62 bytes
  struct Case {
    const char* name;
    Bytes buf;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"empty buffer", {}, "varint: buffer too short"},
      {"header size varint cut", bytes({0x81}), "varint: buffer too short"},
      {"serial type varint cut", bytes({0x02, 0x81}), "varint: buffer too short"},
      {"header size 2^63", varint9(std::uint64_t{1} << 63), "record: negative header size"},
      {"header size 2^64-1", varint9(~std::uint64_t{0}), "record: negative header size"},
      {"header past buffer", bytes({0x05, 0x00}), "record: header runs past buffer"},
      {"serial type 3", bytes({0x03, 0x00, 0x03, 0, 0, 0}), "record: unknown serial type 3"},
      {"serial type 5", bytes({0x02, 0x05, 0, 0, 0, 0, 0, 0}), "record: unknown serial type 5"},
      {"serial type 10", bytes({0x02, 0x0a}), "record: unknown serial type 10"},
      {"serial type 11", bytes({0x02, 0x0b}), "record: unknown serial type 11"},
      {"float cut", bytes({0x02, 0x07, 1, 2, 3}), "record: float body past end"},
      {"blob cut", bytes({0x02, 0x11, 0xaa}), "record: blob body past end"},
      {"text cut", bytes({0x02, 0x10, 'a'}), "record: text body past end"},
      {"int8 missing", bytes({0x02, 0x01}), "record: integer body past end"},
      {"int32 cut", bytes({0x02, 0x04, 0, 0, 0}), "record: integer body past end"},
      {"int64 cut", bytes({0x02, 0x06, 0, 0, 0, 0, 0, 0, 0}), "record: integer body past end"},
      {"bad utf-8", bytes({0x02, 0x0e, 0xff}), "record: text column is not valid UTF-8"},
      {"huge blob", concat({bytes({0x0a}), varint9(huge_blob)}), "record: blob body past end"},
  };
  // Each case must fail with exactly its detail string; a pass or another message reports the case
  // name.
  for (const Case& c : cases) {
    auto r = decode_record(c.buf.data(), c.buf.size(), 0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(detail_of(r.error()), c.detail) << c.name;
  }

  // Skipped bodies whose sizes add up past 2^64.
  const Bytes big = concat({bytes({37}), varint9(huge_blob), varint9(huge_blob), varint9(huge_blob),
                            varint9(huge_blob)});
  // Header size 37 = 1 + 4 * 9. Four bodies of 2^62 bytes add up to 2^64, which wraps to zero in
  // 64 bits. With no column wanted, nothing is decoded, so only the running offset check can catch
  // it.
  auto r = decode_record_columns(big.data(), big.size(), 0, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(detail_of(r.error()), "record: body offset overflow");
}

TEST(Record, OffsetOverflowsInTheLowLevelHelpers) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const Bytes buf(16, 0);
  struct Case {
    Result<Value> result;
    std::string detail;
  };
  Case cases[] = {
      {decode_cell(7, 8, buf.data(), buf.size(), kMax - 3), "record: body end offset overflow"},
      {decode_cell(13 + 8, 4, buf.data(), buf.size(), kMax - 1),
       "record: body end offset overflow"},
      {decode_cell(3, 3, buf.data(), buf.size(), 0), "record: unknown serial type 3"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result.ok());
    EXPECT_EQ(detail_of(c.result.error()), c.detail);
  }
  // kMax - 2 plus 5 wraps past the size_t maximum.
  auto end = checked_header_end(kMax - 2, 5, kMax);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(detail_of(end.error()), "record: header end offset overflow");
  // 3 + 4 = 7 equals the limit and is accepted, so an end exactly at the limit is allowed.
  auto ok = checked_header_end(3, 4, 7);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 7u);
}

TEST(Record, IntegersAreSignExtended) {
  struct Case {
    Bytes body;
    std::uint64_t type;
    std::int64_t value;
  } cases[] = {
      {bytes({0x80}), 1, -128},
      {bytes({0x7f}), 1, 127},
      {bytes({0xff, 0x7f}), 2, -129},
      {bytes({0x80, 0, 0, 0}), 4, -(std::int64_t{1} << 31)},
      {bytes({0x80, 0, 0, 0, 0, 0, 0, 0}), 6, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    // Bodies are read big-endian and sign-extended from their width. For example, 0xff 0x7f as a
    // 16-bit value is 0xff7f = -129.
    auto v = decode_cell(c.type, c.body.size(), c.body.data(), c.body.size(), 0);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value(), Value::integer(c.value));
  }
}

TEST(Utf8, ValidAndInvalidSequences) {
  struct Case {
    Bytes s;
    bool valid;
  } cases[] = {
      {bytes({}), true},
      {bytes({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}), true},
      {bytes({0xc3, 0xa9}), true},
      {bytes({0xef, 0xbf, 0xbf}), true},
      {bytes({0xf4, 0x8f, 0xbf, 0xbf}), true},   // U+10FFFF
      {bytes({0xc0, 0x80}), false},              // overlong NUL
      {bytes({0xe0, 0x80, 0x80}), false},        // overlong
      {bytes({0xed, 0xa0, 0x80}), false},        // surrogate
      {bytes({0xf4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
      {bytes({0xf5, 0x80, 0x80, 0x80}), false},
      {bytes({0x80}), false},                                           // lone continuation
      {bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xe2, 0x82}), false},  // cut at the end
      {bytes({0xe2, 0x28, 0xa1}), false},
  };
  // Decoding text relies on this check, which rejects overlong forms, surrogates, code points
  // above U+10FFFF, stray continuation bytes and sequences cut at the end.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.s.data(), c.s.size()), c.valid);
}

}  // namespace
}  // namespace kelvobrain::codec
