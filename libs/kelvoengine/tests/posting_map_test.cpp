/*
 * Tests the posting containers against plain standard-library models. PostingTable::Builder and
 * PostingGrouper each produce a PostingTable of keys mapped to int64 lists, and PostingMap takes
 * such a table as its base and is then changed by add, remove and assign. The contents helper
 * flattens any map through for_each into a std::map, so a whole map can be compared with ==
 * against an expected Model. The random test keeps a Model in step with every change and stores
 * map/model pairs along the way, then checks each stored pair and a map rebuilt only by assign.
 */
#include "kelvoengine/exec/posting_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelvoengine/exec/posting_table.h"

namespace kelvoengine::exec {
namespace {

using List = std::vector<std::int64_t>;
using Model = std::map<std::string, List>;

// Copies the span into an owned vector so a list can be compared with EXPECT_EQ and kept in a
// Model.
List list_of(std::span<const std::int64_t> s) { return List(s.begin(), s.end()); }

Model contents(const PostingMap& m) {
  Model out;
  m.for_each([&](std::string_view key, std::span<const std::int64_t> list) {
    // emplace leaves .second false when the key is already present, so a key that for_each reports
    // twice fails the test instead of being merged.
    EXPECT_TRUE(out.emplace(std::string(key), list_of(list)).second) << "repeated key " << key;
  });
  return out;
}

TEST(PostingTable, BuilderKeepsOrderAndRefusesRepeatedKeys) {
  PostingTable::Builder b;
  b.begin("b");
  b.add(3);
  b.add(1);
  b.begin("");  // the empty key is a key like any other
  b.begin("a");
  // The test expects extend(2) to append two zero values to "a" and return them writable; only the
  // second is set, so "a" reads {0, 9} below.
  b.extend(2)[1] = 9;
  // finish consumes the builder and returns an empty optional when a key was begun twice, as the
  // dup case shows.
  std::optional<PostingTable> t = std::move(b).finish();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ(t->key(0), "b");
  EXPECT_EQ(list_of(t->find("b")), (List{3, 1}));
  EXPECT_TRUE(t->contains(""));
  EXPECT_TRUE(t->find("").empty());
  EXPECT_EQ(list_of(t->find("a")), (List{0, 9}));
  EXPECT_FALSE(t->contains("c"));

  PostingTable::Builder dup;
  // "x" begun twice is enough for finish to refuse, even with "y" begun in between.
  for (const char* k : {"x", "y", "x"}) dup.begin(k);
  EXPECT_FALSE(std::move(dup).finish());
  EXPECT_FALSE(PostingTable().contains("x"));
}

TEST(PostingTable, GrouperGathersValuesInArrivalOrder) {
  struct Case {
    bool keep_last;
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    Model want;
  };
  const std::vector<Case> cases = {
      {false, {}, {}},
      {false, {{"k", 1}, {"j", 2}, {"k", 3}, {"k", 0}}, {{"k", {1, 3, 0}}, {"j", {2}}}},
      {true, {{"k", 1}, {"j", 2}, {"k", 3}}, {{"k", {3}}, {"j", {2}}}},
  };
  for (const Case& c : cases) {
    // With keep_last only the latest value per key survives: k receives 1 and then 3, so only {3}
    // remains, and j keeps its single 2.
    PostingGrouper g(c.keep_last);
    for (const auto& [k, v] : c.pairs) g.add(k, v);
    PostingMap m(std::move(g).finish());
    EXPECT_EQ(contents(m), c.want);
  }
  // Enough keys to grow the slots several times.
  PostingGrouper g;
  // Key k receives every i with i % 1234 == k, in arrival order; since 5000 = 4 * 1234 + 64, keys
  // 0..63 get five values and the rest get four.
  for (int i = 0; i < 5000; ++i) g.add("key" + std::to_string(i % 1234), i);
  PostingTable t = std::move(g).finish();
  ASSERT_EQ(t.size(), 1234u);
  // Keys keep their first-arrival order, and "key5" first appears at i = 5.
  EXPECT_EQ(t.key(5), "key5");
  for (int k = 0; k < 1234; ++k) {
    std::span<const std::int64_t> got = t.find("key" + std::to_string(k));
    ASSERT_FALSE(got.empty());
    // Value j of key k is k + 1234 * j; for example key7 holds 7, 1241, 2475 and so on.
    for (std::size_t j = 0; j < got.size(); ++j)
      EXPECT_EQ(got[j], k + 1234 * static_cast<std::int64_t>(j));
  }
}

// Random changes on maps and their copies against a plain model: copies never see later
// changes, and folding the changes into a new base loses nothing.
TEST(PostingMap, RandomChangesMatchAModelAcrossCopiesAndFolds) {
  // A fixed seed makes every run draw the same keys and steps.
  std::mt19937 rng(11);
  PostingGrouper g;
  Model model;
  for (int i = 0; i < 300; ++i) {
    const std::string key = "t" + std::to_string(rng() % 100);
    const auto v = static_cast<std::int64_t>(i);
    g.add(key, v);
    model[key].push_back(v);
  }
  PostingMap map(std::move(g).finish());
  std::vector<std::pair<PostingMap, Model>> copies;
  for (int step = 0; step < 4000; ++step) {
    // The base table uses 100 key names but steps draw from 130, so some steps touch keys the base
    // never held.
    const std::string key = "t" + std::to_string(rng() % 130);
    const auto v = static_cast<std::int64_t>(rng() % 400);
    List& want = model[key];
    switch (rng() % 4) {
      case 0:
      case 1:
        map.add(key, v);
        // The model treats add like a set insert: a value already in the list is not appended a
        // second time.
        if (std::ranges::find(want, v) == want.end()) want.push_back(v);
        break;
      case 2:
        map.remove(key, v);
        // std::erase drops every copy of v from the model list, not just the first.
        std::erase(want, v);
        break;
      default: {
        const List fresh = rng() % 3 ? List{v, v + 1} : List{};
        map.assign(key, fresh);
        want = fresh;
      }
    }
    // An empty list counts as an absent key, so find must return an empty span and size must not
    // count the key.
    if (want.empty()) model.erase(key);
    // model[key] is read only when the key is present, because operator[] would insert an empty
    // entry.
    ASSERT_EQ(list_of(map.find(key)), model.contains(key) ? model[key] : List{}) << step;
    // Stores eight snapshots, at steps 0, 500, …, 3500, each paired with the model as it stood at
    // that step.
    if (step % 500 == 0) copies.emplace_back(map, model);
  }
  EXPECT_EQ(contents(map), model);
  EXPECT_EQ(map.size(), model.size());
  for (const auto& [copy, then] : copies) {
    EXPECT_EQ(contents(copy), then);
    EXPECT_EQ(copy.size(), then.size());
  }
  // same is built only by assign on an empty map, so the equality below holds only if == compares
  // contents rather than how entries are split between base and changes.
  PostingMap same;
  for (const auto& [k, list] : model) same.assign(k, list);
  EXPECT_TRUE(same == map);
  // Removing one value from the first key makes same differ from map in exactly one entry.
  same.remove(model.begin()->first, model.begin()->second.front());
  EXPECT_FALSE(same == map);
}

}  // namespace
}  // namespace kelvoengine::exec
