// Replays the kept fuzz inputs (seeds and every crash found) through the fuzz entry points,
// so a fixed finding stays fixed under the plain and sanitizer test builds. The disabled
// test rewrites the store-file seeds (run it with --gtest_also_run_disabled_tests and
// KELVO_SEED_DIR set to fuzz/corpus/store_file).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../fuzz/fuzz_targets.h"
#include "corpus_replay.h"
#include "io_sim.h"
#include "kelvobrain/codec.h"
#include "kelvobrain/store.h"
#include "test_util.h"

namespace kelvobrain {
namespace {

using codec::Bytes;
using testing::expect_ok;

int replay(const char* name, void (*run)(const std::uint8_t*, std::size_t)) {
  return support::testing::replay_corpus(std::filesystem::path(KELVOBRAIN_FUZZ_CORPUS) / name, run);
}

TEST(FuzzCorpus, EveryKeptInputRunsCleanly) {
  EXPECT_GT(replay("record", fuzz::run_record), 0);
  EXPECT_GT(replay("page", fuzz::run_page), 0);
  EXPECT_GT(replay("store_file", fuzz::run_store_file), 0);
}

// ---- seed writer

void write_seed(const std::string& path, std::uint8_t flags, const io::SimFileSystem& fs,
                const std::string& main) {
  std::string out(1, static_cast<char>(flags));
  for (const std::string& file : {main, main + ".journal", main + "-wal"}) {
    if (file != main) out += fuzz::kPartSeparator;
    if (auto c = fs.contents(file)) out.append(c->begin(), c->end());
  }
  std::ofstream(path, std::ios::binary) << out;
}

// A store of `rows` small rows (plus one spilled row) in a tree of small leaves.
std::uint32_t fill(store::Store& s, int rows, int first_key) {
  const std::uint32_t root = expect_ok(s.create_tree());
  expect_ok(s.begin_write());
  for (int k = 0; k < rows; ++k) {
    expect_ok(s.tree(root).insert(first_key + k, Bytes(8 + k % 5, static_cast<std::uint8_t>(k))));
  }
  expect_ok(s.tree(root).insert(first_key + rows, Bytes(9000, 7)));
  expect_ok(s.commit());
  return root;
}

TEST(FuzzCorpus, DISABLED_WriteStoreSeeds) {
  const char* dir = std::getenv("KELVO_SEED_DIR");
  ASSERT_NE(dir, nullptr);
  testing::ScopedEnv leaves("KELVO_LEAF_MAX_CELLS", "4");
  const std::string d = dir;
  {  // committed, journal mode
    io::SimFileSystem fs;
    auto s = expect_ok(store::Store::open("/s.db", fs));
    fill(*s, 12, 0);
    s.reset();
    write_seed(d + "/journal_committed", fuzz::kRestampMain | fuzz::kWriteAfterOpen, fs, "/s.db");
  }
  {  // power cut inside a commit: a hot journal
    io::SimFileSystem fs;
    auto s = expect_ok(store::Store::open("/s.db", fs));
    const std::uint32_t root = fill(*s, 10, 0);
    expect_ok(s->begin_write());
    for (int k = 0; k < 6; ++k) expect_ok(s->tree(root).insert(100 + k, Bytes(12, 1)));
    expect_ok(s->tree(root).delete_key(3));
    fs.arm(io::SimFileSystem::Op::Sync, 2, io::SimFileSystem::FaultKind::PowerCut);
    (void)s->commit();
    fs.restart(1.0, 3);
    write_seed(d + "/journal_hot", fuzz::kHasJournal | fuzz::kHasLog, fs, "/s.db");
  }
  {  // write-ahead log with frames not yet checkpointed
    io::SimFileSystem fs;
    auto s = expect_ok(store::Store::open("/s.db", fs));
    const std::uint32_t root = fill(*s, 6, 0);
    expect_ok(s->enable_wal_mode());
    expect_ok(s->begin_write());
    for (int k = 0; k < 8; ++k) expect_ok(s->tree(root).insert(50 + k, Bytes(10, 2)));
    expect_ok(s->commit());
    expect_ok(s->tree(root).delete_key(2));
    fs.cut_power();
    fs.restart(1.0, 5);
    write_seed(d + "/wal_frames", fuzz::kHasJournal | fuzz::kHasLog | fuzz::kWriteAfterOpen, fs,
               "/s.db");
  }
}

}  // namespace
}  // namespace kelvobrain
