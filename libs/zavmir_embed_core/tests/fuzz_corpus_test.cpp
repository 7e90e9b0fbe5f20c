// Replays the kept fuzz inputs (seeds and every crash found) through the fuzz entry points,
// so a fixed finding stays fixed under the plain and sanitizer test builds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../fuzz/embed_fuzz.h"

namespace {

int replay(const std::string& name, void (*run)(const std::uint8_t*, std::size_t)) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(ZAVMIR_EMBED_FUZZ_CORPUS) / name)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  return count;
}

TEST(FuzzCorpus, EveryKeptInputRunsCleanly) {
  EXPECT_GT(replay("safetensors", zavmir_embed_core::fuzz::run_safetensors), 0);
  EXPECT_GT(replay("tokenizer", zavmir_embed_core::fuzz::run_tokenizer), 0);
}

}  // namespace
