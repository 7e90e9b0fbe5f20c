// Replays the kept fuzz inputs (seeds and every crash found) through the fuzz entry points,
// so a fixed finding stays fixed under the plain and sanitizer test builds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../fuzz/embed_fuzz.h"
#include "corpus_replay.h"

namespace {

int replay(const char* name, void (*run)(const std::uint8_t*, std::size_t)) {
  return support::testing::replay_corpus(std::filesystem::path(ZAVMIR_EMBED_FUZZ_CORPUS) / name,
                                         run);
}

TEST(FuzzCorpus, EveryKeptInputRunsCleanly) {
  EXPECT_GT(replay("safetensors", zavmir_embed_core::fuzz::run_safetensors), 0);
  EXPECT_GT(replay("tokenizer", zavmir_embed_core::fuzz::run_tokenizer), 0);
}

}  // namespace
