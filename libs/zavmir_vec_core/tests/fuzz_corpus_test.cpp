// Replays the kept fuzz inputs (seeds and every crash found) through the fuzz entry point,
// so a fixed finding stays fixed under the plain and sanitizer test builds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../fuzz/index_file_fuzz.h"

namespace {

TEST(FuzzCorpus, EveryKeptIndexFileRunsCleanly) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZAVMIR_VEC_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    zavmir_vec_core::fuzz::run_index_file(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
