#pragma once
// BertEmbedder: the BERT model "BAAI/bge-small-en-v1.5" on the CPU in single precision. Its
// weights are views into the memory-mapped "model.safetensors"; the forward pass runs on the
// embedder's own task arena. Immutable after load; encode may be called from many threads.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zavmir_embed_core/error.h"
#include "zavmir_embed_core/gemm.h"
#include "zavmir_embed_core/pool.h"
#include "zavmir_embed_core/safetensors.h"
#include "zavmir_embed_core/tokenizer.h"

namespace zavmir_embed_core::bert {

inline constexpr const char* kRepoId = "BAAI/bge-small-en-v1.5";
inline constexpr const char* kRevision = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a";
inline constexpr const char* kWeightsFile = "model.safetensors";
inline constexpr const char* kTokenizerFile = "tokenizer.json";
inline constexpr const char* kConfigFile = "config.json";
inline constexpr const char* kOfflineEnv = "ZAVMIR_EMBED_OFFLINE";

inline constexpr std::size_t kVocabSize = 30522;
inline constexpr std::size_t kMaxPositions = 512;
inline constexpr std::size_t kTokenTypes = 2;
inline constexpr std::size_t kHidden = 384;
inline constexpr std::size_t kLayers = 12;
inline constexpr std::size_t kHeads = 12;
inline constexpr std::size_t kHeadDim = 32;
inline constexpr float kScoreScale = 0.17677669529663687f;
inline constexpr std::size_t kIntermediate = 1536;
inline constexpr float kLayerNormEps = 1e-12f;
inline constexpr std::size_t kMaxTokens = 512;

using Embedding = std::array<float, kHidden>;

struct ModelFiles {
  std::string weights;
  std::string tokenizer;
  std::string config;
};

// Resolves the three model files: from the cache only when ZAVMIR_EMBED_OFFLINE is set,
// otherwise fetching what is missing.
Result<ModelFiles> resolve_model_files();

// A linear layer: its weight packed for the matrix kernel (the one copy of the weights the
// fast product needs; the file's pages for it are released) and its bias. Layers whose
// weights are equal byte for byte share one packed copy, which then passes through the
// caches once for all of them.
struct Linear {
  std::shared_ptr<const gemm::PackedMatrix> weight;
  const float* bias;  // [out]
};

struct LayerNorm {
  const float* gamma;
  const float* beta;
};

struct EncoderLayer {
  Linear query, key, value, attn_out;
  LayerNorm attn_norm;
  Linear intermediate, output;
  LayerNorm out_norm;
};

class BertEmbedder {
 public:
  // Resolves the files (see resolve_model_files) and loads them.
  static Result<std::unique_ptr<BertEmbedder>> load();
  // Loads from the given files; `threads` == 0 means one per processor.
  static Result<std::unique_ptr<BertEmbedder>> load_files(const ModelFiles& files,
                                                          std::size_t threads = 0);

  // The L2-normalised [CLS] state of `text` (truncated to 512 tokens).
  Result<Embedding> encode(std::string_view text) const;
  // Row i of `out` (texts.size() rows of kHidden floats) becomes encode(texts[i]), bit for
  // bit: the texts' rows go through the layers together, so the matrix products run at full
  // width, and each row's sums are the ones it gets alone. Every text is tokenized before
  // any is run; the first that cannot be embedded fails the call, its error naming its
  // index ("text 3: ..."), and `out` is then unspecified.
  Result<void> encode_many(std::span<const std::string_view> texts, float* out) const;
  Result<std::vector<std::int32_t>> tokenize(std::string_view text) const;

 private:
  BertEmbedder() = default;
  struct Request;
  // Tokens of `text` checked to be embeddable (1..512); runs inside the arena.
  Result<std::vector<std::int32_t>> embeddable_ids(std::string_view text) const;
  // Queues `reqs` and returns once all of them are done (see waiting_). `arrival`: they are
  // the request of an encode counted in arriving_.
  void run_requests(std::span<Request* const> reqs, bool arrival) const;
  // Runs the forward pass of every request in `batch` as one batch (inside the arena).
  void forward(const std::vector<Request*>& batch) const;

  safetensors::SafeTensors weights_;
  tokenizer::Tokenizer tokenizer_;
  const float* word_emb_ = nullptr;
  const float* pos_emb_ = nullptr;
  const float* type_emb_ = nullptr;
  LayerNorm emb_norm_{};
  std::vector<float> params_;  // biases and layer-norm parameters (reserved once, never grows)
  std::vector<EncoderLayer> layers_;
  std::unique_ptr<pool::Pool> pool_;

  // Concurrent encodes are batched: whoever finds no batch running takes every waiting
  // request (up to a token budget) and runs them as one forward pass, so the weights stream
  // through the caches once for all of them. Rows never interact, so each result is the
  // one the text gets alone. All fields below are guarded by batch_mu_.
  mutable std::mutex batch_mu_;
  mutable std::condition_variable batch_done_;
  mutable std::deque<Request*> waiting_;
  mutable bool batch_running_ = false;
  // Encodes between their start and the queueing of their request (tokenizing). Whoever is
  // about to run a batch waits briefly for them, so that calls made together share a pass.
  mutable std::size_t arriving_ = 0;
  // When a request last had to queue behind a running batch. While that is recent, calls
  // come in together: a batch about to start gives a companion a moment to arrive.
  mutable std::chrono::steady_clock::time_point last_queued_behind_{};
};

}  // namespace zavmir_embed_core::bert
