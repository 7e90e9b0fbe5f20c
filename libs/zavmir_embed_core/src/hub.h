#pragma once
// Model-hub client: resolves repository files in the local hub cache at a fixed revision and
// downloads missing ones over HTTP(S) with libcurl.
//
// Cache layout under {HF_HOME}/hub (HF_HOME defaults to ~/.cache/huggingface):
//   models--{org}--{name}/blobs/{etag}                      file contents
//   models--{org}--{name}/snapshots/{revision}/{file}       symlink to ../../blobs/{etag}
// A download goes to blobs/{etag}.{random}.incomplete and is renamed into place only when
// complete, so no partial file is ever visible under its final name.

#include <optional>
#include <string>

#include "zavmir_embed_core/error.h"

namespace zavmir_embed_core::hub {

inline constexpr const char* kDefaultEndpoint = "https://huggingface.co";

struct HubConfig {
  std::string cache_dir;  // the "hub" directory
  std::string endpoint;   // without a trailing slash
};

// From HF_HOME (or HOME) and HF_ENDPOINT; a config error when no cache location is known.
Result<HubConfig> config_from_env();

// "{cache}/models--{org}--{name}", the repository's folder in the cache.
std::string repo_dir(const HubConfig& cfg, const std::string& repo_id);

// The cached file at `revision`, if present.
std::optional<std::string> cached_file(const HubConfig& cfg, const std::string& repo_id,
                                       const std::string& revision, const std::string& file);

// The cached file, downloaded into the cache first when missing. Failures are hub errors.
Result<std::string> fetch_file(const HubConfig& cfg, const std::string& repo_id,
                               const std::string& revision, const std::string& file);

}  // namespace zavmir_embed_core::hub
