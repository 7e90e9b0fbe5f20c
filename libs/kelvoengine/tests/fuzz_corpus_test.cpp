// Replays the fuzz seeds and every kept crash input through the fuzz entry points, so a
// fixed finding stays fixed under the plain and sanitizer test builds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../fuzz/exec_fuzz.h"
#include "../fuzz/sidecar_fuzz.h"
#include "../fuzz/sql_fuzz.h"

namespace {

int replay(const char* folder, void (*run)(const std::uint8_t*, std::size_t)) {
  const std::filesystem::path dir = std::filesystem::path(KELVOENGINE_FUZZ_DIR) / folder;
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  return count;
}

TEST(FuzzCorpus, EveryKeptInputRunsCleanly) {
  EXPECT_GT(replay("corpus", kelvoengine::fuzz::run_one), 0);
  EXPECT_GT(replay("corpus_sidecar", kelvoengine::fuzz::run_sidecar), 0);
  EXPECT_GT(replay("corpus_exec", kelvoengine::fuzz::run_exec), 0);
}

}  // namespace
