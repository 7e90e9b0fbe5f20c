/*
 * Tests the B-tree page codec. Leaf and interior images are built from encoded cells or from key
 * and child lists, read back field by field, and compared with the inputs. Hand-built broken
 * images check that the decoders report an Integrity error with an exact detail text. Both
 * searches are compared with std::lower_bound and upper_bound, and checksum tests pin the CRC to
 * fixed reference values. Random inputs come from fixed seeds, so a failure repeats on every run.
 */
#include "kelvobrain/btree/page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <set>

namespace kelvobrain::btree::page {
namespace {

// Fails the test unless the error is of kind Integrity, then returns its detail text so callers
// can compare it exactly.
std::string integrity_detail(const StoreError& e) {
  EXPECT_EQ(e.kind, StoreError::Kind::Integrity) << e.debug();
  return e.detail;
}

template <class T>
std::string error_of(const Result<T>& r) {
  // On an unexpected success it records the failure and returns "<ok>". The caller's string
  // comparison then fails too, and error() is never called on an ok result.
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string("<ok>") : integrity_detail(r.error());
}

// Builds an otherwise zeroed page with leaf type byte 13, the given cell count and one cell
// pointer in slot; all other pointer slots stay zero.
Bytes leaf_with_pointer(std::uint16_t count, std::size_t slot, std::uint16_t ptr) {
  Bytes p(kPageSize, 0);
  p[0] = 13;
  store_u16(p.data() + kCellCountOffset, count);
  store_u16(p.data() + kCellPointersOffset + 2 * slot, ptr);
  return p;
}

// Expected contents of one cell, with encoded kept to compare byte for byte against what the page
// returns.
struct Cell {
  std::int64_t key;
  Bytes payload;      // inline payload, or empty when spilled
  std::uint64_t len;  // payload length (spilled cells: the declared total)
  std::uint32_t first_page;
  Bytes encoded;
};

TEST(Page, LeafRandomRoundTrips) {
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 400; ++iter) {
    std::set<std::int64_t> keyset;
    // Every third iteration draws up to 599 keys so that some pages overflow; the others draw
    // fewer than 20.
    const std::size_t n = rng() % (iter % 3 == 0 ? 600 : 20);
    while (keyset.size() < n) keyset.insert(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    std::vector<Cell> cells;
    std::size_t used = kPageHeaderSize;
    for (std::int64_t k : keyset) {
      Cell c{k, {}, 0, 0, {}};
      // About one cell in ten is spilled, with a declared length from kInlineLimit + 1 up to
      // 100000 more. Kind 1 gets inline payloads below 3000 bytes and the rest below 30.
      const int kind = static_cast<int>(rng() % 10);
      if (kind == 0) {
        c.len = kInlineLimit + 1 + rng() % 100000;
        c.first_page = static_cast<std::uint32_t>(rng());
        c.encoded = encode_spilled_cell(k, c.len, c.first_page);
      } else {
        c.payload.resize(kind == 1 ? rng() % 3000 : rng() % 30);
        for (auto& b : c.payload) b = static_cast<std::uint8_t>(rng());
        c.len = c.payload.size();
        c.encoded = encode_inline_cell(k, c.payload);
      }
      ASSERT_EQ(c.encoded.size(), on_page_cell_size(k, c.len, kInlineLimit));
      // Each cell costs its encoding plus a 2-byte pointer slot, so used predicts whether the page
      // fits.
      used += 2 + c.encoded.size();
      cells.push_back(std::move(c));
    }
    std::vector<CellRef> refs;
    for (const auto& c : cells) refs.emplace_back(c.encoded);
    const std::uint32_t sibling = static_cast<std::uint32_t>(rng());
    auto img = write_leaf_from_raw(refs, sibling);
    // The writer must fail exactly when the predicted size passes kUsableEnd.
    ASSERT_EQ(img.ok(), used <= kUsableEnd) << used;
    if (!img.ok()) {
      EXPECT_EQ(integrity_detail(img.error()), "leaf page overflow while packing cells");
      continue;
    }
    const Bytes& page = img.value();
    ASSERT_EQ(page.size(), kPageSize);
    EXPECT_EQ(page_kind(page).value(), PageKind::Leaf);
    EXPECT_EQ(get_sibling(page).value(), sibling);
    EXPECT_EQ(read_leaf_header(page).value().cell_count, cells.size());
    // Cells are packed down from kUsableEnd, so content_start is kUsableEnd minus the cell bytes.
    // used already includes the header and 2 bytes per pointer, which the added terms cancel; with
    // no cells the result is kUsableEnd.
    EXPECT_EQ(read_leaf_header(page).value().content_start,
              kUsableEnd + kPageHeaderSize + 2 * cells.size() - used);
    // Building a leaf does not stamp a checksum; stamp_checksum does that separately.
    EXPECT_EQ(stored_checksum(page), 0u);
    auto keys = read_leaf_keys(page, kInlineLimit);
    ASSERT_TRUE(keys.ok());
    // Keys come back in the order the cells were given, which is the set's ascending order.
    EXPECT_TRUE(std::equal(keys.value().begin(), keys.value().end(), keyset.begin(), keyset.end()));
    for (std::size_t i = 0; i < cells.size(); ++i) {
      auto raw = raw_leaf_cell_bytes(page, i, kInlineLimit);
      ASSERT_TRUE(raw.ok());
      ASSERT_TRUE(std::ranges::equal(raw.value(), cells[i].encoded));
      auto cell = read_leaf_cell_raw(page, i, kInlineLimit).value();
      ASSERT_EQ(cell.key, cells[i].key);
      ASSERT_EQ(cell.payload_len, cells[i].len);
      // A cell is spilled exactly when its length exceeds the inline limit passed to the reader.
      ASSERT_EQ(cell.spilled, cells[i].len > kInlineLimit);
      if (cell.spilled) {
        ASSERT_EQ(read_spilled_pointer(page, cell.body_offset).value(), cells[i].first_page);
      } else {
        ASSERT_TRUE(std::ranges::equal(inline_payload(page, i, cell).value(), cells[i].payload));
      }
    }
    // The lower bound of every key, of its neighbours and of the extremes.
    const std::vector<std::int64_t> sorted(keyset.begin(), keyset.end());
    std::vector<std::int64_t> probes{std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t k : sorted) {
      probes.push_back(k);
      // Neighbours are skipped at the int64 extremes so k - 1 and k + 1 cannot overflow.
      if (k > std::numeric_limits<std::int64_t>::min()) probes.push_back(k - 1);
      if (k < std::numeric_limits<std::int64_t>::max()) probes.push_back(k + 1);
    }
    for (const std::int64_t k : probes) {
      // The index of the first key not below k is what the page search must return, including n
      // for keys past the last one.
      const auto want = std::lower_bound(sorted.begin(), sorted.end(), k) - sorted.begin();
      ASSERT_EQ(leaf_lower_bound(page, k).value(), static_cast<std::size_t>(want)) << k;
    }
  }
}

// Both searches against std::lower_bound / upper_bound on key shapes that an estimate of
// the position from the first and last keys gets right (dense, strided) or badly wrong
// (skewed, clustered at the ends of the key space, with gaps near 2^64).
TEST(Page, SearchesMatchTheSortedOrderOnEveryKeyShape) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::mt19937_64 rng(11);
  using Shape = std::vector<std::int64_t> (*)(std::mt19937_64&, std::size_t);
  const std::pair<const char*, Shape> shapes[] = {
      {"dense",
       [](std::mt19937_64&, std::size_t n) {
         std::vector<std::int64_t> k(n);
         for (std::size_t i = 0; i < n; ++i) k[i] = 1000 + static_cast<std::int64_t>(i);
         return k;
       }},
      {"strided negative",
       [](std::mt19937_64&, std::size_t n) {
         std::vector<std::int64_t> k(n);
         for (std::size_t i = 0; i < n; ++i) k[i] = -5000 + 7 * static_cast<std::int64_t>(i);
         return k;
       }},
      {"squares",
       [](std::mt19937_64&, std::size_t n) {
         std::vector<std::int64_t> k(n);
         for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::int64_t>(i * i * i);
         return k;
       }},
      {"ends of the key space",
       [](std::mt19937_64&, std::size_t n) {
         std::vector<std::int64_t> k;
         // Half the keys sit just above kMin and the rest just below kMax, with i continuing from
         // n / 2. With n = 1 the only key is kMax.
         for (std::size_t i = 0; i < n / 2; ++i) k.push_back(kMin + static_cast<std::int64_t>(i));
         for (std::size_t i = k.size(); i < n; ++i)
           k.push_back(kMax - static_cast<std::int64_t>(i));
         std::ranges::sort(k);
         return k;
       }},
      {"random",
       [](std::mt19937_64& r, std::size_t n) {
         std::set<std::int64_t> k;
         while (k.size() < n) k.insert(static_cast<std::int64_t>(r()) >> (r() % 64));
         return std::vector<std::int64_t>(k.begin(), k.end());
       }},
  };
  for (const auto& [name, shape] : shapes) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                                std::size_t{200}, std::size_t{500}}) {
      const std::vector<std::int64_t> keys = shape(rng, n);
      std::vector<Bytes> encoded;
      for (const std::int64_t k : keys) encoded.push_back(encode_inline_cell(k, {}));
      const std::vector<CellRef> refs(encoded.begin(), encoded.end());
      const Bytes leaf = write_leaf_from_raw(refs, 0).value();
      // An interior node has one more child than keys. Child i gets page 100 + i, so the expected
      // page follows from the index.
      std::vector<std::uint32_t> children(n + 1);
      for (std::size_t i = 0; i <= n; ++i) children[i] = static_cast<std::uint32_t>(100 + i);
      const Bytes interior = write_interior_node(keys, children).value();
      std::vector<std::int64_t> probes{kMin, kMax, 0, -1};
      for (const std::int64_t k : keys) {
        probes.push_back(k);
        if (k > kMin) probes.push_back(k - 1);
        if (k < kMax) probes.push_back(k + 1);
      }
      for (std::size_t i = 0; i < 50; ++i) probes.push_back(static_cast<std::int64_t>(rng()));
      for (const std::int64_t k : probes) {
        const auto lower = std::ranges::lower_bound(keys, k) - keys.begin();
        const auto upper = std::ranges::upper_bound(keys, k) - keys.begin();
        ASSERT_EQ(leaf_lower_bound(leaf, k).value(), static_cast<std::size_t>(lower))
            << name << " n=" << n << " key=" << k;
        const ChildChoice child = interior_child_for(interior, k).value();
        // The child index is the upper bound, so a probe equal to a separator goes right. With
        // keys {1000, 1001}, probe 1000 gives index 1 and page 101.
        ASSERT_EQ(child.index, static_cast<std::size_t>(upper))
            << name << " n=" << n << " key=" << k;
        ASSERT_EQ(child.page, children[static_cast<std::size_t>(upper)]) << name << " key=" << k;
      }
    }
  }
}

TEST(Page, InlineLimitAndNegativeKeys) {
  // Inline size is the key varint plus a length varint plus the payload; key 1 takes 1 byte and
  // length 8157 takes 2.
  EXPECT_EQ(on_page_cell_size(1, 8157, kInlineLimit), 1u + 2u + 8157u);
  // One byte longer and the payload spills, leaving a 4-byte first-page number in its place.
  EXPECT_EQ(on_page_cell_size(1, 8158, kInlineLimit), 1u + 2u + 4u);
  // Key -1 takes 9 varint bytes and a zero length takes 1.
  EXPECT_EQ(on_page_cell_size(-1, 0, kInlineLimit), 9u + 1u);

  const Bytes payload(8157, 0x5a);
  const Bytes inline_cell = encode_inline_cell(-1, payload);
  const Bytes zero_cell = encode_inline_cell(0, {});
  const CellRef refs[] = {inline_cell, zero_cell};
  // -1 (9 + 2 + 8157 bytes) and 0 do not fit together: 12 + 4 + 8168 + 2 = 8186 fits.
  auto img = write_leaf_from_raw(refs, 0);
  ASSERT_TRUE(img.ok());
  auto keys = read_leaf_keys(img.value(), kInlineLimit).value();
  EXPECT_EQ(keys, (std::vector<std::int64_t>{-1, 0}));
  auto cell = read_leaf_cell_raw(img.value(), 0, kInlineLimit).value();
  EXPECT_FALSE(cell.spilled);
  EXPECT_EQ(cell.payload_len, 8157u);

  // A spilled cell keeps its declared length on the page and points at page 77.
  const Bytes spilled = encode_spilled_cell(5, 8158, 77);
  EXPECT_EQ(spilled.size(), 1u + 2u + 4u);
  const CellRef one[] = {spilled};
  auto img2 = write_leaf_from_raw(one, 0).value();
  auto c2 = read_leaf_cell_raw(img2, 0, kInlineLimit).value();
  EXPECT_TRUE(c2.spilled);
  EXPECT_EQ(c2.payload_len, 8158u);
  EXPECT_EQ(read_spilled_pointer(img2, c2.body_offset).value(), 77u);
}

TEST(Page, EmptyLeafAndChecksum) {
  // With no cells the count is 0 and content starts at the usable end, 8188.
  auto img = write_leaf_from_raw({}, 9);
  ASSERT_TRUE(img.ok());
  Bytes page = img.value();
  EXPECT_EQ(read_leaf_header(page).value().cell_count, 0);
  EXPECT_EQ(read_leaf_header(page).value().content_start, 8188);
  // The page number given to verify_checksum is only echoed in the error, here 4.
  stamp_checksum(page);
  EXPECT_TRUE(verify_checksum(page, 4).ok());
  // Flips one bit in the first byte, mid-page, the last covered byte 8187, and inside the stored
  // checksum at 8190. Each flip must be caught, with expected taken from the stored field and
  // actual recomputed.
  for (std::size_t at : {std::size_t{0}, std::size_t{5000}, std::size_t{8187}, std::size_t{8190}}) {
    Bytes bad = page;
    bad[at] ^= 0x01;
    auto r = verify_checksum(bad, 4);
    ASSERT_FALSE(r.ok());
    const StoreError& e = r.error();
    EXPECT_EQ(e.kind, StoreError::Kind::CrcMismatch);
    EXPECT_EQ(e.page_no, 4u);
    EXPECT_EQ(e.expected, stored_checksum(bad));
    EXPECT_EQ(e.actual, compute_checksum(bad));
    EXPECT_NE(e.expected, e.actual);
  }
  // The display text prints both sums as 0x%08x.
  EXPECT_EQ(StoreError::crc_mismatch(2, 0x1f, 0xabcdef01).display(),
            "checksum mismatch on page 2 (expected 0x0000001f, got 0xabcdef01)");
}

TEST(Page, ChecksumIsCrc32OfTheFirst8188Bytes) {
  // Reference values from zlib.crc32 over bytes 0..8188.
  Bytes page(kPageSize, 0);
  EXPECT_EQ(compute_checksum(page), 0xaac184f9u);
  std::memcpy(page.data(), "123456789", 9);
  page[8189] = 0xff;  // the checksum field itself is not covered
  EXPECT_EQ(compute_checksum(page), 0xdbaf11a6u);
  stamp_checksum(page);
  EXPECT_EQ(load_u32(page.data() + kChecksumOffset), 0xdbaf11a6u);
  // The most significant byte of the sum is stored first.
  EXPECT_EQ(page[kChecksumOffset], 0xdb);  // big-endian
}

TEST(Page, FreshFileImages) {
  const Bytes h = fresh_header_page();
  ASSERT_EQ(h.size(), kPageSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()), 16),
            std::string("KELVO storage 1\0", 16));
  EXPECT_EQ(load_u16(h.data() + kPageSizeOffset), 8192);
  EXPECT_EQ(h[kWriteModeOffset], 1);
  EXPECT_EQ(h[kReadModeOffset], 1);
  // A fresh file declares 3 pages and an empty freelist.
  EXPECT_EQ(load_u32(h.data() + kDbSizeOffset), 3u);
  EXPECT_EQ(load_u32(h.data() + kFreelistHeadOffset), 0u);
  EXPECT_EQ(load_u32(h.data() + kFreelistCountOffset), 0u);
  // Every byte past the fixed fields, from offset 40 to the end, is zero.
  EXPECT_TRUE(std::all_of(h.begin() + 40, h.end(), [](std::uint8_t b) { return b == 0; }));
  const Bytes z = zero_page();
  // An all-zero page has type byte 0, which is neither leaf nor interior.
  EXPECT_EQ(error_of(page_kind(z)), "unknown page-type byte 0x00");
}

TEST(Page, PageKindErrors) {
  Bytes p(kPageSize, 0);
  p[0] = 5;
  // Only 5 (interior) and 13 (leaf) are accepted; other bytes are printed as two lowercase hex
  // digits.
  EXPECT_EQ(page_kind(p).value(), PageKind::Interior);
  p[0] = 13;
  EXPECT_EQ(page_kind(p).value(), PageKind::Leaf);
  p[0] = 0xab;
  EXPECT_EQ(error_of(page_kind(p)), "unknown page-type byte 0xab");
  p[0] = 0x0a;
  EXPECT_EQ(error_of(page_kind(p)), "unknown page-type byte 0x0a");
}

TEST(Page, LeafDecodeErrors) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const Bytes good = leaf_with_pointer(1, 0, 8180);
  // An index of SIZE_MAX is reported as an overflow of the pointer offset rather than as an
  // out-of-bounds read.
  EXPECT_EQ(error_of(leaf_cell_ptr(good, kMax)),
            fmt::format("leaf cell index {} pointer offset overflow", kMax));
  // Slot 4090's pointer would be read at 12 + 2 × 4090 = 8192, the first byte past the page.
  EXPECT_EQ(error_of(leaf_cell_ptr(good, 4090)), "page read of 2 bytes at 8192 is out of bounds");
  // Pointer 11 lies before the pointer array at 12, and 8188 is the end of the usable area; both
  // are rejected.
  EXPECT_EQ(error_of(leaf_cell_ptr(leaf_with_pointer(1, 0, 11), 0)),
            "leaf cell 0 pointer 11 outside usable area");
  EXPECT_EQ(error_of(leaf_cell_ptr(leaf_with_pointer(1, 0, 8188), 0)),
            "leaf cell 0 pointer 8188 outside usable area");
  // Pointer array running past the page: cell_count 5000.
  Bytes many = leaf_with_pointer(5000, 0, 8180);
  // Slots 0 to 4089 all point at the zeroed cell at 8180, which decodes, so reading keys walks on
  // until slot 4090 runs past the page.
  for (std::size_t i = 1; i < 4090; ++i) store_u16(many.data() + kCellPointersOffset + 2 * i, 8180);
  EXPECT_EQ(error_of(read_leaf_keys(many, kInlineLimit)),
            "page read of 2 bytes at 8192 is out of bounds");

  // A cell at 8180 claiming 100 inline bytes runs past the page.
  Bytes past = leaf_with_pointer(1, 0, 8180);
  past[8180] = 0x01;  // key 1
  past[8181] = 100;   // length
  // The cell claims 1 key byte, 1 length byte and 100 payload bytes from 8180, ending at 8282.
  EXPECT_EQ(error_of(raw_leaf_cell_bytes(past, 0, kInlineLimit)),
            "leaf cell 0 spans [8180, 8282) past the page");
  // Decoding the cell header alone succeeds; only reading the payload checks where it ends.
  const auto cell = read_leaf_cell_raw(past, 0, kInlineLimit).value();
  EXPECT_EQ(error_of(inline_payload(past, 0, cell)),
            "leaf cell 0 spans [8180, 8282) past the page");
  // A key varint running off the end of the buffer.
  Bytes cut = leaf_with_pointer(1, 0, 8187);
  // Every byte from 8187 to the end is 0xff, and decoding reports that the key varint runs out of
  // buffer.
  std::fill(cut.begin() + 8187, cut.end(), 0xff);
  EXPECT_EQ(error_of(read_leaf_cell_raw(cut, 0, kInlineLimit)), "varint: buffer too short");
  // A spilled pointer must fit.
  EXPECT_EQ(error_of(read_spilled_pointer(good, 8190)),
            "page read of 4 bytes at 8190 is out of bounds");
  // A truncated image.
  const Bytes tiny(4, 13);
  // A 4-byte image fails at the first field read that passes its end.
  EXPECT_EQ(error_of(read_leaf_header(tiny)), "page read of 2 bytes at 3 is out of bounds");
  EXPECT_EQ(error_of(get_sibling(tiny)), "page read of 4 bytes at 8 is out of bounds");
}

TEST(Page, InteriorRoundTripsAndLimits) {
  std::mt19937_64 rng(3);
  for (int iter = 0; iter < 300; ++iter) {
    std::set<std::int64_t> keyset;
    const std::size_t n = rng() % (iter % 4 == 0 ? 1200 : 30);
    while (keyset.size() < n) keyset.insert(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    const std::vector<std::int64_t> keys(keyset.begin(), keyset.end());
    std::vector<std::uint32_t> children(n + 1);
    for (auto& c : children) c = static_cast<std::uint32_t>(rng());
    auto img = write_interior_node(keys, children);
    // interior_fits is the reference for when a node must overflow.
    ASSERT_EQ(img.ok(), interior_fits(keys));
    if (!img.ok()) {
      EXPECT_EQ(integrity_detail(img.error()), "interior page overflow while packing cells");
      continue;
    }
    EXPECT_EQ(page_kind(img.value()).value(), PageKind::Interior);
    auto node = read_interior_node(img.value());
    ASSERT_TRUE(node.ok());
    EXPECT_EQ(node.value().keys, keys);
    EXPECT_EQ(node.value().children, children);
    // Same packing rule as leaves: cells grow down from kUsableEnd, and interior_used_bytes counts
    // the header, cells and pointers.
    EXPECT_EQ(read_leaf_header(img.value()).value().content_start,
              kUsableEnd + kPageHeaderSize + 2 * n - interior_used_bytes(keys));
  }
  // One child, no keys.
  const std::uint32_t only[] = {42};
  auto single = write_interior_node({}, only);
  ASSERT_TRUE(single.ok());
  auto node = read_interior_node(single.value()).value();
  EXPECT_TRUE(node.keys.empty());
  EXPECT_EQ(node.children, std::vector<std::uint32_t>{42});

  const std::int64_t two_keys[] = {1, 2};
  // Children must number exactly keys + 1.
  EXPECT_EQ(error_of(write_interior_node(two_keys, only)), "interior node: 1 children for 2 keys");
  // Size rule: 12 + sum(len(varint(k)) + 4) + 2n.
  const std::int64_t ks[] = {1, -1, 300};
  // The three keys take 1, 9 and 2 varint bytes, each with a 4-byte child, and 2n is 6, for 42
  // bytes in all.
  EXPECT_EQ(interior_used_bytes(ks), 12u + (1 + 4) + (9 + 4) + (2 + 4) + 6);
}

TEST(Page, InteriorDecodeErrors) {
  Bytes p(kPageSize, 0);
  p[0] = 5;
  store_u16(p.data() + kCellCountOffset, 1);
  store_u16(p.data() + kCellPointersOffset, 8188);
  EXPECT_EQ(error_of(read_interior_node(p)), "interior cell 0 pointer 8188 outside usable area");
  store_u16(p.data() + kCellCountOffset, 4091);
  store_u16(p.data() + kCellPointersOffset, 8100);
  // The count claims 4091 cells, so after 4090 in-range pointers the decoder reads slot 4090 at
  // 8192, past the page.
  for (std::size_t i = 1; i < 4090; ++i) store_u16(p.data() + kCellPointersOffset + 2 * i, 8100);
  EXPECT_EQ(error_of(read_interior_node(p)), "page read of 2 bytes at 8192 is out of bounds");
  // Child pointer and key must lie inside the buffer.
  Bytes shortp(100, 0);
  shortp[0] = 5;
  store_u16(shortp.data() + kCellCountOffset, 1);
  store_u16(shortp.data() + kCellPointersOffset, 98);
  // In a 100-byte buffer a cell at 98 has no room for its 4-byte child number.
  EXPECT_EQ(error_of(read_interior_node(shortp)), "page read of 4 bytes at 98 is out of bounds");
  store_u16(shortp.data() + kCellPointersOffset, 96);
  // At 96 the child number fills bytes 96 to 99 and decodes first, leaving no byte for the key
  // varint.
  EXPECT_EQ(error_of(read_interior_node(shortp)), "varint: buffer too short");
  const Bytes tiny(10, 5);
  // A 10-byte image fails reading the 4-byte field at offset 8.
  EXPECT_EQ(error_of(read_interior_node(tiny)), "page read of 4 bytes at 8 is out of bounds");
}

}  // namespace
}  // namespace kelvobrain::btree::page
