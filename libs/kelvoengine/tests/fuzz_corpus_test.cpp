// Replays the fuzz seeds and every kept crash input through the fuzz entry point, so a
// fixed finding stays fixed under the plain and sanitizer test builds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../fuzz/sql_fuzz.h"

namespace {

TEST(FuzzCorpus, EveryKeptInputRunsCleanly) {
  const std::filesystem::path dir = KELVOENGINE_FUZZ_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kelvoengine::fuzz::run_one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
