// Replays the fuzz seeds and every kept crash input through the fuzz entry points, so a
// fixed finding stays fixed under the plain and sanitizer test builds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../fuzz/exec_fuzz.h"
#include "../fuzz/sidecar_fuzz.h"
#include "../fuzz/sql_fuzz.h"
#include "corpus_replay.h"

namespace {

int replay(const char* folder, void (*run)(const std::uint8_t*, std::size_t)) {
  return support::testing::replay_corpus(std::filesystem::path(KELVOENGINE_FUZZ_DIR) / folder, run);
}

TEST(FuzzCorpus, EveryKeptInputRunsCleanly) {
  EXPECT_GT(replay("corpus", kelvoengine::fuzz::run_one), 0);
  EXPECT_GT(replay("corpus_sidecar", kelvoengine::fuzz::run_sidecar), 0);
  EXPECT_GT(replay("corpus_exec", kelvoengine::fuzz::run_exec), 0);
}

}  // namespace
