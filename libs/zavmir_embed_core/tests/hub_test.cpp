/*
 * Exercises the Hugging Face cache lookup and download paths inside a throwaway HF_HOME. It checks
 * how the cache and repo directories are derived from the environment and which snapshot entries
 * count as present. It also checks the order in which offline resolution reports missing model
 * files, and that failed or refused downloads leave no file behind. TempHome sets the environment
 * before each test reads it and clears it afterwards.
 */
#include "zavmir_embed_core/hub.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zavmir_embed_core/bert.h"

namespace fs = std::filesystem;
namespace hub = zavmir_embed_core::hub;
namespace bert = zavmir_embed_core::bert;

namespace {

// Creates a fresh directory under /tmp and points HF_HOME at it. The destructor also clears the
// offline variable that tests may set, then deletes the whole tree.
struct TempHome {
  fs::path dir;
  TempHome() {
    char tmpl[] = "/tmp/zv-embed-hub-XXXXXX";
    // mkdtemp fills in the six X characters of tmpl in place and creates the directory.
    dir = mkdtemp(tmpl);
    setenv("HF_HOME", dir.c_str(), 1);
  }
  ~TempHome() {
    unsetenv("HF_HOME");
    unsetenv(bert::kOfflineEnv);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Snapshot directory of the model at bert::kRevision in the cache layout
  // hub/models--org--name/snapshots/revision.
  fs::path snapshot() const {
    return dir / "hub" / "models--BAAI--bge-small-en-v1.5" / "snapshots" / bert::kRevision;
  }
};

// Writes a one-byte file, creating its parent directories first.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

}  // namespace

TEST(Hub, ResolvesFilesInTheCacheLayoutIncludingBlobLinks) {
  TempHome home;
  auto cfg = hub::config_from_env();
  ASSERT_TRUE(cfg.ok());
  // cache_dir is HF_HOME with hub appended. A repo id maps to a directory named models-- followed
  // by the id with its slash replaced by --.
  EXPECT_EQ(cfg.value().cache_dir, (home.dir / "hub").string());
  EXPECT_EQ(hub::repo_dir(cfg.value(), "BAAI/bge-small-en-v1.5"),
            (home.dir / "hub" / "models--BAAI--bge-small-en-v1.5").string());

  EXPECT_FALSE(hub::cached_file(cfg.value(), bert::kRepoId, bert::kRevision, "config.json"));
  fs::path blob = home.dir / "hub" / "models--BAAI--bge-small-en-v1.5" / "blobs" / "abc123";
  touch(blob);
  fs::create_directories(home.snapshot());
  // The snapshot entry is a relative link that climbs two levels from snapshots/revision to the
  // repo directory, then into blobs.
  fs::create_symlink("../../blobs/abc123", home.snapshot() / "config.json");
  auto found = hub::cached_file(cfg.value(), bert::kRepoId, bert::kRevision, "config.json");
  ASSERT_TRUE(found);
  // The path returned is the link inside the snapshot, not the blob it points to.
  EXPECT_EQ(*found, (home.snapshot() / "config.json").string());
  // A dangling link or another revision does not count.
  fs::create_symlink("../../blobs/gone", home.snapshot() / "tokenizer.json");
  EXPECT_FALSE(hub::cached_file(cfg.value(), bert::kRepoId, bert::kRevision, "tokenizer.json"));
  // Revision main finds nothing, since only the snapshot directory named kRevision exists.
  EXPECT_FALSE(hub::cached_file(cfg.value(), bert::kRepoId, "main", "config.json"));
}

TEST(Hub, OfflineModeNamesTheFirstMissingFileInOrder) {
  TempHome home;
  // "1", "0" and the empty string all give the offline error, so any set value of the variable
  // turns offline mode on.
  for (const char* value : {"1", "0", ""}) {
    setenv(bert::kOfflineEnv, value, 1);
    auto r = bert::resolve_model_files();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail(), "model.safetensors not in HF cache (offline mode)");
    EXPECT_EQ(r.error().kind(), zavmir_embed_core::EmbedError::Kind::Hub);
  }
  // Files are checked in the order weights, tokenizer, config, and the error names the first one
  // absent.
  touch(home.snapshot() / "model.safetensors");
  EXPECT_EQ(bert::resolve_model_files().error().detail(),
            "tokenizer.json not in HF cache (offline mode)");
  touch(home.snapshot() / "tokenizer.json");
  EXPECT_EQ(bert::resolve_model_files().error().detail(),
            "config.json not in HF cache (offline mode)");
  touch(home.snapshot() / "config.json");
  auto files = bert::resolve_model_files();
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value().weights, (home.snapshot() / "model.safetensors").string());
}

TEST(Hub, DownloadFailureLeavesNoFileBehind) {
  TempHome home;
  // Port 9 on the loopback address: nothing listens, the connection is refused at once.
  setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  auto cfg = hub::config_from_env();
  ASSERT_TRUE(cfg.ok());
  auto r = hub::fetch_file(cfg.value(), bert::kRepoId, bert::kRevision, "config.json");
  unsetenv("HF_ENDPOINT");
  ASSERT_FALSE(r.ok());
  // rfind at position 0 tests that the message starts with this prefix: the endpoint, then the
  // repo id, then /resolve/.
  EXPECT_EQ(r.error().display().rfind(
                "hub error: download of http://127.0.0.1:9/BAAI/bge-small-en-v1.5/resolve/", 0),
            0u)
      << r.error().display();
  // Only HTTP(S) endpoints are used.
  setenv("HF_ENDPOINT", "file:///etc", 1);
  // A file: endpoint passes config_from_env and is refused only when fetch_file runs.
  auto file_cfg = hub::config_from_env();
  unsetenv("HF_ENDPOINT");
  ASSERT_TRUE(file_cfg.ok());
  auto refused = hub::fetch_file(file_cfg.value(), bert::kRepoId, bert::kRevision, "config.json");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), zavmir_embed_core::EmbedError::Kind::Hub);
  std::size_t files = 0;
  // Counts every non-directory entry under HF_HOME; zero means neither attempt left a file,
  // partial or otherwise.
  for (const auto& e : fs::recursive_directory_iterator(home.dir))
    if (!e.is_directory()) ++files;
  EXPECT_EQ(files, 0u);
}
