// Replays the kept fuzz inputs (seeds and every crash found) through the fuzz entry point,
// so a fixed finding stays fixed under the plain and sanitizer test builds.

#include <gtest/gtest.h>

#include "../fuzz/index_file_fuzz.h"
#include "corpus_replay.h"

namespace {

TEST(FuzzCorpus, EveryKeptIndexFileRunsCleanly) {
  EXPECT_GT(support::testing::replay_corpus(ZAVMIR_VEC_FUZZ_CORPUS,
                                            zavmir_vec_core::fuzz::run_index_file),
            0);
}

}  // namespace
