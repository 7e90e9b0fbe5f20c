// Inner (add, search, flags, capacity), the file round trip and its errors, the label map
// and the poisoning mutex.

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "zavmir_vec_core/index_file.h"
#include "zavmir_vec_core/inner.h"
#include "zavmir_vec_core/kernels.h"
#include "zavmir_vec_core/label_map.h"

namespace zavmir_vec_core {
namespace {

// Draws from a standard normal distribution with a fixed seed, so every run and every test using
// the same seed sees the same rows.
std::vector<float> random_rows(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(n * dim);
  for (auto& x : out) x = normal(rng);
  return out;
}

// Brute force with the same order of operations, one vector at a time.
SearchResult brute_force(const std::vector<float>& stored, const std::vector<std::int64_t>& labels,
                         const std::vector<std::uint8_t>& deleted, std::size_t dim,
                         const float* query, std::size_t k) {
  std::vector<float> q(dim);
  // The query goes through the library's normalise, and stored holds the vectors as the index
  // keeps them, so the distance is 1 minus their dot product.
  kernels::normalise(query, dim, q.data());
  std::vector<std::pair<float, std::size_t>> all;
  for (std::size_t s = 0; s < labels.size(); ++s) {
    if (deleted[s]) continue;
    float dot = 0.0f;
    // Does one multiply and one add per step, left to right, so rounding follows a fixed
    // sequential order that the tests compare against exactly.
    for (std::size_t j = 0; j < dim; ++j) dot = dot + stored[s * dim + j] * q[j];
    all.push_back({1.0f - dot, s});
  }
  // stable_sort keeps equal distances in ascending slot order, which is the tie rule of the
  // index's top-k; a plain sort could swap the duplicated rows below.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  SearchResult r;
  // Deleted slots were skipped, so a k beyond the live count returns fewer than k entries, and a k
  // of 0 returns none.
  for (std::size_t i = 0; i < all.size() && i < k; ++i) {
    r.labels.push_back(labels[all[i].second]);
    r.distances.push_back(all[i].first);
  }
  return r;
}

// Reads every slot back into row-major order, count times dim floats, so tests compare what the
// index holds without regard to its block layout.
std::vector<float> stored_vectors(const Inner& inner) {
  std::vector<float> out(inner.count() * inner.dim());
  inner.vectors().read_slots(0, inner.count(), out.data());
  return out;
}

TEST(Inner, SearchMatchesBruteForceOnBothPathsWithDeletionsAndTies) {
  const std::size_t dim = 24;
  // 37 stays on the sequential path, while kParallelThreshold + 1000 crosses the threshold, so the
  // chunked search and its merge are compared too.
  for (const std::size_t n : {std::size_t{37}, kParallelThreshold + 1000}) {
    Inner inner = Inner::create(dim, 16).value();
    std::vector<float> rows = random_rows(n, dim, 5);
    // Duplicated vectors make exact ties across chunk boundaries.
    for (std::size_t j = 0; j < dim; ++j) rows[(n - 1) * dim + j] = rows[3 * dim + j];
    // Rows 3, n/2 and n-1 now hold the same vector, so querying row 3 meets exact ties that must
    // come back in slot order.
    for (std::size_t j = 0; j < dim; ++j) rows[(n / 2) * dim + j] = rows[3 * dim + j];
    std::vector<std::int64_t> labels(n);
    // Labels i*3-50 are distinct and include negatives, so label and slot never coincide by
    // accident.
    for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i * 3) - 50;
    inner.add_rows(rows.data(), n, labels.data());
    // Deletes every seventh slot starting at slot 0; brute_force reads the same deleted flags, so
    // both skip the same slots.
    for (std::size_t i = 0; i < n; i += 7) ASSERT_TRUE(inner.mark_deleted(labels[i]).ok());
    const std::vector<float> stored = stored_vectors(inner);
    // k of 0, 1, 10 and past the element count checks the empty result, a single best hit, a short
    // list and the clamp to the live count.
    for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{10}, n + 5}) {
      for (const std::size_t qi : {std::size_t{3}, std::size_t{11}}) {
        const SearchResult got = inner.top_k(&rows[qi * dim], k);
        const SearchResult want =
            brute_force(stored, inner.labels(), inner.deleted(), dim, &rows[qi * dim], k);
        ASSERT_EQ(got.labels, want.labels) << "n=" << n << " k=" << k;
        // Distances are compared bit for bit, which holds only if the search sums in the same
        // order as brute_force.
        ASSERT_EQ(got.distances, want.distances);
      }
    }
  }
}

TEST(Inner, BatchAddEqualsOneByOneIncludingRepeatedLabels) {
  const std::size_t dim = 5, n = 300;
  const std::vector<float> rows = random_rows(n, dim, 9);
  std::vector<std::int64_t> labels(n);
  // Since 7 and 101 share no factor, (i*7)%101 cycles through 101 labels, and 300 adds repeat each
  // two or three times. The count of 101 expected below means a repeated label reuses its slot.
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>((i * 7) % 101);
  // Neither index gets reserved room, so both grow while adding.
  Inner batch = Inner::create(dim, 0).value();
  Inner single = Inner::create(dim, 0).value();
  batch.add_rows(rows.data(), n, labels.data());
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_TRUE(single.add_one(&rows[i * dim], dim, labels[i]).ok());
  EXPECT_EQ(batch.labels(), single.labels());
  EXPECT_EQ(stored_vectors(batch), stored_vectors(single));
  EXPECT_EQ(batch.count(), 101u);
  // 101 elements leave the capacity at 128.
  EXPECT_EQ(batch.max_elements(), 128u);
}

TEST(Inner, CapacityFlagsAndMessages) {
  Inner inner = Inner::create(2, 10).value();
  const float v[2] = {1.0f, 0.0f};
  for (std::int64_t l = 0; l < 11; ++l) ASSERT_TRUE(inner.add_one(v, 2, l).ok());
  // An eleventh add into room for 10 grows the capacity to 16.
  EXPECT_EQ(inner.max_elements(), 16u);
  EXPECT_EQ(inner.add_one(v, 3, 1).error().message, "vector length 3 != index dim 2");
  EXPECT_EQ(inner.resize(10).error().message, "cannot shrink below element count 11");
  // Shrinking below the count fails, but resizing to exactly the count succeeds.
  ASSERT_TRUE(inner.resize(11).ok());
  EXPECT_EQ(inner.mark_deleted(99).error().message, "label 99 not in index");
  // -0 is the integer 0, so this deletes label 0, and the next line finds it already deleted.
  ASSERT_TRUE(inner.mark_deleted(-0).ok());
  EXPECT_EQ(inner.mark_deleted(0).error().message, "label 0 is already deleted");
  EXPECT_EQ(inner.unmark_deleted(1).error().message, "label 1 is not deleted");
  EXPECT_EQ(inner.unmark_deleted(-5).error().message, "label -5 not in index");
  const std::int64_t missing[] = {3, -7, 8};
  // Labels 0 to 10 exist, so 3 and 8 are found and the error names -7.
  EXPECT_EQ(inner.get_items(missing, 3).error().message, "label -7 not in index");
  EXPECT_EQ(grown_capacity(0), 1u);
  EXPECT_EQ(grown_capacity(16), 32u);
  EXPECT_EQ(grown_capacity(17), 32u);
}

TEST(Inner, EveryLayoutOfTheFirstBlockSearchesAndStoresAlike) {
  // Slots added one at a time (the first block widens 1, 2, 4, 8, then takes the full
  // layout), with and without room reserved, and in batches that cross the widths.
  const std::size_t dim = 19, n = 40;
  const std::vector<float> rows = random_rows(n, dim, 21);
  std::vector<std::int64_t> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i) * 5 - 9;
  std::vector<float> normalised(n * dim);
  for (std::size_t i = 0; i < n; ++i) kernels::normalise(&rows[i * dim], dim, &normalised[i * dim]);
  // One row at a time, batches that straddle the widths, two equal halves, and batches whose
  // running totals land on 1, 2, 4, 8 and 40.
  const std::vector<std::vector<std::size_t>> batchings = {
      std::vector<std::size_t>(n, 1), {3, 10, 27}, {20, 20}, {1, 1, 2, 4, 32}};
  // A reservation of 0 starts with no room; a reservation of n lets all 40 rows fit from the
  // start.
  for (const std::uint64_t reserved : {std::uint64_t{0}, std::uint64_t{n}}) {
    for (const auto& batches : batchings) {
      Inner inner = Inner::create(dim, reserved).value();
      std::size_t added = 0;
      for (const std::size_t count : batches) {
        inner.add_rows(&rows[added * dim], count, &labels[added]);
        added += count;
        const std::vector<float> stored = stored_vectors(inner);
        // The stored vectors must equal the normalised rows, so later batches must leave earlier
        // slots unchanged.
        ASSERT_EQ(stored, std::vector<float>(normalised.begin(),
                                             normalised.begin() + static_cast<long>(added * dim)))
            << "reserved " << reserved << " after " << added;
        // Row 39 is not in the index until the last batch, so queries also come from outside the
        // stored set.
        for (const std::size_t qi : {std::size_t{0}, added - 1, std::size_t{39}}) {
          // k of n exceeds the added count at every step but the last, so the whole ranking is
          // compared.
          const SearchResult got = inner.top_k(&rows[qi * dim], n);
          const SearchResult want =
              brute_force(stored, inner.labels(), inner.deleted(), dim, &rows[qi * dim], n);
          ASSERT_EQ(got.labels, want.labels) << "reserved " << reserved << " after " << added;
          ASSERT_EQ(got.distances, want.distances);
        }
        float one[dim];
        // Reads the newest slot on its own, which checks the single-slot read at every layout the
        // first block passes through.
        inner.vectors().read_slot(added - 1, one);
        EXPECT_EQ(std::vector<float>(one, one + dim),
                  std::vector<float>(&normalised[(added - 1) * dim], &normalised[added * dim]));
      }
    }
  }
}

TEST(Inner, GrowingIntoAndBetweenMappingsKeepsEverySlot) {
  // From no room at all, batches grow the store from the heap into a mapping of its own and
  // then move it into larger mappings, alone and after a reservation that is outgrown.
  const std::size_t dim = 384, n = 12000, batch = 1500;
  const std::vector<float> rows = random_rows(n, dim, 5);
  std::vector<std::int64_t> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i * 3) - 7;
  std::vector<float> normalised(n * dim);
  for (std::size_t i = 0; i < n; ++i) kernels::normalise(&rows[i * dim], dim, &normalised[i * dim]);
  // 5000 reserved slots are outgrown during the fourth batch, when the total reaches 6000.
  for (const std::uint64_t reserved : {std::uint64_t{0}, std::uint64_t{5000}}) {
    Inner inner = Inner::create(dim, reserved).value();
    std::size_t last_bytes = 0, growths = 0;
    for (std::size_t added = 0; added < n; added += batch) {
      inner.add_rows(&rows[added * dim], batch, &labels[added]);
      ASSERT_EQ(stored_vectors(inner),
                std::vector<float>(normalised.begin(),
                                   normalised.begin() + static_cast<long>((added + batch) * dim)))
          << "reserved " << reserved << " after " << added + batch;
      // Counts the batches after which the allocated size changed; at most 5 changes in 8 batches
      // rules out growing on every batch.
      growths += inner.vectors().allocated_bytes() != last_bytes;
      last_bytes = inner.vectors().allocated_bytes();
    }
    EXPECT_LE(growths, 5u) << "capacity grows geometrically";
    // After all the moves, a search over the final storage must still match brute force.
    const SearchResult got = inner.top_k(&rows[77 * dim], 25);
    const SearchResult want = brute_force(stored_vectors(inner), inner.labels(), inner.deleted(),
                                          dim, &rows[77 * dim], 25);
    EXPECT_EQ(got.labels, want.labels);
    EXPECT_EQ(got.distances, want.distances);
  }
}

TEST(Inner, AFewVectorsOfAHugeDimensionTakeAboutTheirOwnSize) {
  const std::size_t dim = std::size_t{1} << 20;  // 4 MiB per vector, 64 MiB per full block
  const std::size_t vector_bytes = dim * sizeof(float);
  std::vector<float> row(dim, 0.5f);
  for (const std::uint64_t reserved : {std::uint64_t{0}, std::uint64_t{1}}) {
    Inner inner = Inner::create(dim, reserved).value();
    const std::int64_t label = 1;
    inner.add_rows(row.data(), 1, &label);
    // One vector takes one vector's size rather than a full block, with or without a one-slot
    // reservation.
    EXPECT_EQ(inner.vectors().allocated_bytes(), vector_bytes);
    for (std::int64_t l = 2; l <= 3; ++l) inner.add_rows(row.data(), 1, &l);
    EXPECT_EQ(inner.vectors().allocated_bytes(), 4 * vector_bytes);  // widened to 4 lanes
    // All three rows are equal, so the ties are broken by slot and the labels come back in add
    // order; k of 5 clamps to 3.
    EXPECT_EQ(inner.top_k(row.data(), 5).labels, (std::vector<std::int64_t>{1, 2, 3}));
  }
}

TEST(Inner, DimensionsWhoseSizesWrapAreRefused) {
  // Each dim is past kMaxDim. From 1 << 62 up, dim times four bytes no longer fits in 64 bits.
  for (const std::uint64_t dim :
       {kMaxDim + 1, std::uint64_t{1} << 60, std::uint64_t{1} << 62, UINT64_MAX}) {
    // Refused both with no reservation and with one slot.
    for (const std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{1}}) {
      auto r = Inner::create(dim, cap);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, VecError::Kind::Value);
      EXPECT_EQ(r.error().message, "dim " + std::to_string(dim) + " is too large (at most " +
                                       std::to_string(kMaxDim) + ")");
    }
  }
  auto largest = Inner::create(kMaxDim, 0);  // accepted; nothing is allocated yet
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest.value().vectors().allocated_bytes(), 0u);
}

TEST(LabelMap, AgreesWithStdMapUnderRandomUse) {
  LabelMap map;
  std::unordered_map<std::int64_t, std::uint64_t> want;
  std::mt19937_64 rng(1);
  for (std::uint64_t i = 0; i < 20000; ++i) {
    const std::int64_t label =
        static_cast<std::int64_t>(rng() % 5000) - 2500 + (i % 3 == 0 ? INT64_MIN / 2 : 0);
    // Even steps overwrite the slot. Odd steps keep an existing slot and insert only when the
    // label is absent, which the reference mirrors.
    if (i % 2 == 0) {
      map.insert_or_assign(label, i);
      want[label] = i;
    } else {
      bool inserted = false;
      const std::uint64_t slot = map.find_or_insert(label, i, inserted);
      ASSERT_EQ(inserted, want.count(label) == 0);
      if (inserted) want[label] = i;
      ASSERT_EQ(slot, want[label]);
    }
  }
  EXPECT_EQ(map.size(), want.size());
  for (const auto& [label, slot] : want) ASSERT_EQ(map.find(label), slot);
  // No generated label reaches INT64_MAX, so this lookup must miss.
  EXPECT_FALSE(map.find(INT64_MAX).has_value());
}

class IndexFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX suffix in place and creates a fresh directory, so each test
    // writes into its own.
    char tmpl[] = "/tmp/vec_index_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory and everything the test wrote into it.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(IndexFile, RoundTripKeepsEverySlotAndRejectsDamage) {
  // The second shape spreads the vectors over several staging buffers; the third keeps them
  // in a narrow first block.
  for (const auto& [dim, n] : {std::pair<std::size_t, std::size_t>{7, 40}, {40000, 70}, {5, 7}}) {
    // Every shape adds more than the 4 reserved slots, so each save writes a grown index.
    Inner inner = Inner::create(dim, 4).value();
    const std::vector<float> rows = random_rows(n, dim, 3);
    std::vector<std::int64_t> labels(n);
    // Labels start at INT64_MIN, the bottom of the range, to check that they survive the file
    // unchanged.
    for (std::size_t i = 0; i < n; ++i) labels[i] = INT64_MIN + static_cast<std::int64_t>(i);
    inner.add_rows(rows.data(), n, labels.data());
    ASSERT_TRUE(inner.mark_deleted(labels[5]).ok());
    const std::string path = dir_ + "/vectors.bin";
    ASSERT_TRUE(save(inner, path).ok());
    // The temporary file that temp_path_for names must be gone after a successful save.
    EXPECT_EQ(access((dir_ + "/vectors.tmp-vecidx").c_str(), F_OK), -1);
    const std::string bytes = read_all(path);
    // The header is 28 bytes: an 8-byte magic, a 4-byte CRC and a 16-byte body, as built by hand
    // below. For dim 7 and n 40 the size is 28 + 360 + 1120 = 1508.
    ASSERT_EQ(bytes.size(), 28 + 9 * n + 4 * n * dim);

    // Loaded with capacity 2, below the count; max_elements comes back as n, so a smaller request
    // does not shrink it.
    auto loaded = load(path, 2);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().labels(), inner.labels());
    EXPECT_EQ(loaded.value().deleted(), inner.deleted());
    EXPECT_EQ(stored_vectors(loaded.value()), stored_vectors(inner));
    EXPECT_EQ(loaded.value().max_elements(), n);
    EXPECT_EQ(loaded.value().mark_deleted(labels[5]).error().message,
              "label " + std::to_string(labels[5]) + " is already deleted");
    EXPECT_TRUE(loaded.value().mark_deleted(labels[6]).ok());
    EXPECT_TRUE(loaded.value().unmark_deleted(labels[6]).ok());
    // After a delete and an undelete that leave the flags as they were, saving again must give
    // identical bytes.
    ASSERT_TRUE(save(loaded.value(), dir_ + "/again").ok());
    EXPECT_EQ(read_all(dir_ + "/again"), bytes);

    // Flips one bit 100 bytes past the magic and CRC, and one in the last byte; both must fail the
    // checksum rather than load.
    for (const std::size_t at : {std::size_t{12 + 100}, bytes.size() - 1}) {
      std::string flipped = bytes;
      flipped[at] ^= 0x10;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << flipped;
      EXPECT_EQ(load(path, 0).error().message, "exact-vec index CRC mismatch");
    }
  }
}

TEST_F(IndexFile, DimensionZeroHoldsLabelsAtDistanceOne) {
  Inner inner = Inner::create(0, 0).value();
  const std::int64_t labels[] = {4, 5, 6};
  // With dim 0 there is no vector data, so null rows are passed.
  inner.add_rows(nullptr, 3, labels);
  ASSERT_TRUE(inner.mark_deleted(5).ok());
  // Every vector is empty, so the dot product is 0 and each live label sits at distance 1 in slot
  // order; the deleted label 5 is left out.
  const SearchResult r = inner.top_k(nullptr, 10);
  EXPECT_EQ(r.labels, (std::vector<std::int64_t>{4, 6}));
  EXPECT_EQ(r.distances, (std::vector<float>{1.0f, 1.0f}));
  const std::string path = dir_ + "/zero";
  ASSERT_TRUE(save(inner, path).ok());
  auto loaded = load(path, 0);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value().labels(), inner.labels());
  EXPECT_EQ(loaded.value().top_k(nullptr, 10).labels, r.labels);
}

TEST_F(IndexFile, EmptyIndexRoundTripsAtAnyCapacityAndDimension) {
  // A file without slots may name any dimension; loading it with a capacity keeps that
  // capacity but reserves no storage (capacity x dim could be gigabytes up to exabytes).
  for (const std::uint64_t dim :
       {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{1} << 28, kMaxDim}) {
    for (const std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}}) {
      if (dim > 3 && cap != 0) continue;  // a reservation would ask for gigabytes or more
      const std::string path = dir_ + "/empty";
      ASSERT_TRUE(save(Inner::create(dim, cap).value(), path).ok());
      // Load capacities of 0, 7 and UINT64_MAX are all accepted for an empty file and kept as
      // max_elements, with nothing allocated.
      for (const std::uint64_t load_cap : {std::uint64_t{0}, std::uint64_t{7}, UINT64_MAX}) {
        auto loaded = load(path, load_cap);
        ASSERT_TRUE(loaded.ok()) << "dim " << dim << " cap " << cap << ": "
                                 << loaded.error().message;
        EXPECT_EQ(loaded.value().dim(), dim);
        EXPECT_EQ(loaded.value().count(), 0u);
        EXPECT_EQ(loaded.value().max_elements(), load_cap);
        EXPECT_EQ(loaded.value().vectors().allocated_bytes(), 0u);
      }
    }
  }
}

TEST_F(IndexFile, HeaderDimensionsWhoseSizesWrapAreRefused) {
  // Valid by length and checksum (no slots), but no vector of that dimension can exist.
  const std::string path = dir_ + "/huge";
  for (const std::uint64_t dim : {kMaxDim + 1, std::uint64_t{1} << 62, UINT64_MAX}) {
    // The body has the dim in its first 8 bytes, least significant first, and zeros in the rest.
    unsigned char body[16] = {};
    for (int i = 0; i < 8; ++i) body[i] = static_cast<unsigned char>(dim >> (8 * i));
    // The CRC covers only the body and follows the magic, least significant byte first, so the
    // file passes the checksum and only the dimension check can reject it.
    const std::uint32_t crc = libdeflate_crc32(0, body, sizeof body);
    std::string file = "KVECIDX1";
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(crc >> (8 * i)));
    file.append(reinterpret_cast<const char*>(body), sizeof body);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
    for (const std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{1}}) {
      auto r = load(path, cap);
      ASSERT_FALSE(r.ok());
      // A bad file gives a Runtime error, while the same dimension passed to create gives a Value
      // error.
      EXPECT_EQ(r.error().kind, VecError::Kind::Runtime);
      EXPECT_EQ(r.error().message, "exact-vec index dim " + std::to_string(dim) +
                                       " is too large (at most " + std::to_string(kMaxDim) + ")");
    }
  }
}

TEST(IndexPaths, TempPathAndQuoting) {
  EXPECT_EQ(temp_path_for("a/vectors.bin"), "a/vectors.tmp-vecidx");
  EXPECT_EQ(temp_path_for("vectors"), "vectors.tmp-vecidx");
  // Only the last extension is replaced, dots in directory names are ignored, a leading-dot name
  // gains the suffix, and a trailing slash is dropped.
  EXPECT_EQ(temp_path_for("d.x/v.tar.gz"), "d.x/v.tar.tmp-vecidx");
  EXPECT_EQ(temp_path_for("d/.hidden"), "d/.hidden.tmp-vecidx");
  EXPECT_EQ(temp_path_for("d/v/"), "d/v.tmp-vecidx");
  EXPECT_EQ(quoted("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

}  // namespace
}  // namespace zavmir_vec_core
