#include "zavmir_embed_core/bert.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/fault.h"
#include "zavmir_embed_core/gemm.h"
#include "zavmir_embed_core/hub.h"
#include "zavmir_embed_core/kernels.h"
#include "zavmir_embed_core/unicode.h"

namespace zavmir_embed_core::bert {
namespace {

// A linear layer's output is computed in this many column blocks, one task each: fixed, so
// the result never depends on how many threads take part.
constexpr std::size_t kOutBlocks = 4;

struct LinearJob {
  const float* in;  // [rows x in], contiguous
  std::size_t rows;
  const Linear* lin;
  float* out;       // [rows x out], contiguous
  bool gelu;
};

void run_linear_block(const LinearJob& job, std::size_t block) {
  const gemm::PackedMatrix& w = job.lin->weight;
  const std::size_t panels = w.out / gemm::kPanel / kOutBlocks;
  const std::size_t col = block * panels * gemm::kPanel;
  const std::size_t width = panels * gemm::kPanel;
  gemm::packed_product(job.rows, job.in, w.in, w, block * panels, panels, job.out, w.out);
  float* out = job.out + col;
  if (job.gelu) kernels::add_bias_gelu(out, job.rows, width, w.out, job.lin->bias + col);
  else kernels::add_bias(out, job.rows, width, w.out, job.lin->bias + col);
}

void run_linear(pool::Pool& pool, std::initializer_list<LinearJob> jobs) {
  const LinearJob* first = jobs.begin();
  pool.parallel_for(jobs.size() * kOutBlocks, [first](std::size_t task) {
    run_linear_block(first[task / kOutBlocks], task % kOutBlocks);
  });
}

// x = layer_norm(x + residual) over `rows` rows of the hidden width, in row blocks.
void run_layer_norm(pool::Pool& pool, float* x, const float* residual, std::size_t rows,
                    const LayerNorm& norm) {
  constexpr std::size_t kRowsPerTask = 64;
  const std::size_t tasks = (rows + kRowsPerTask - 1) / kRowsPerTask;
  pool.parallel_for(tasks, [&](std::size_t t) {
    const std::size_t first = t * kRowsPerTask;
    const std::size_t count = std::min(kRowsPerTask, rows - first);
    kernels::add_layer_norm(x + first * kHidden, residual ? residual + first * kHidden : nullptr,
                            count, kHidden, norm.gamma, norm.beta, kLayerNormEps);
  });
}

bool offline_mode() {
  const char* v = std::getenv(kOfflineEnv);
  return v != nullptr && unicode::decode_utf8(v).has_value();
}

std::string layer_prefix(std::size_t i) { return "encoder.layer." + std::to_string(i) + "."; }

// Biases and layer-norm parameters of the encoder, copied out of the mapping (their pages
// sit between the large tensors, whose pages are released once packed).
constexpr std::size_t kSmallParams =
    kLayers * (4 * kHidden + kIntermediate + kHidden + 4 * kHidden) + 2 * kHidden;

// Appends a copy of `src` to `params` (reserved for kSmallParams) and releases its pages.
const float* keep_small(const safetensors::SafeTensors& st, std::vector<float>& params,
                        const float* src, std::size_t n) {
  support::require(params.size() + n <= params.capacity(), "small parameter store overflow");
  const float* dst = params.data() + params.size();
  params.insert(params.end(), src, src + n);
  st.release(src, n * sizeof(float));
  return dst;
}

Result<Linear> load_linear(const safetensors::SafeTensors& st, std::vector<float>& params,
                           const std::string& name, std::size_t out, std::size_t in) {
  const float* w = ZV_TRY(st.f32(name + ".weight", {out, in}));
  const float* b = ZV_TRY(st.f32(name + ".bias", {out}));
  Linear lin{{}, keep_small(st, params, b, out)};
  if (!gemm::pack(w, out, in, lin.weight))
    return support::err(EmbedError::tensor("out of memory packing " + name + ".weight"));
  st.release(w, out * in * sizeof(float));
  return lin;
}

Result<LayerNorm> load_norm(const safetensors::SafeTensors& st, std::vector<float>& params,
                            const std::string& name) {
  const float* g = ZV_TRY(st.f32(name + ".weight", {kHidden}));
  const float* b = ZV_TRY(st.f32(name + ".bias", {kHidden}));
  return LayerNorm{keep_small(st, params, g, kHidden), keep_small(st, params, b, kHidden)};
}

}  // namespace

Result<ModelFiles> resolve_model_files() {
  hub::HubConfig cfg = ZV_TRY(hub::config_from_env());
  const char* names[] = {kWeightsFile, kTokenizerFile, kConfigFile};
  std::string paths[3];
  const bool offline = offline_mode();
  for (int i = 0; i < 3; ++i) {
    if (offline) {
      auto path = hub::cached_file(cfg, kRepoId, kRevision, names[i]);
      if (!path) return support::err(EmbedError::hub(std::string(names[i]) + " not in HF cache (offline mode)"));
      paths[i] = *path;
    } else {
      paths[i] = ZV_TRY(hub::fetch_file(cfg, kRepoId, kRevision, names[i]));
    }
  }
  return ModelFiles{paths[0], paths[1], paths[2]};
}

Result<std::unique_ptr<BertEmbedder>> BertEmbedder::load() {
  ModelFiles files = ZV_TRY(resolve_model_files());
  return load_files(files);
}

Result<std::unique_ptr<BertEmbedder>> BertEmbedder::load_files(const ModelFiles& files,
                                                               std::size_t threads) {
  std::unique_ptr<BertEmbedder> e(new BertEmbedder());
  e->tokenizer_ = ZV_TRY(tokenizer::Tokenizer::from_file(files.tokenizer));
  if (static_cast<std::size_t>(e->tokenizer_.max_id()) >= kVocabSize)
    return support::err(EmbedError::tokenizer("token id " + std::to_string(e->tokenizer_.max_id()) +
                                              " is outside the embedding table of " +
                                              std::to_string(kVocabSize) + " rows"));

  e->weights_ = ZV_TRY(safetensors::SafeTensors::open(files.weights));
  const auto& st = e->weights_;
  e->word_emb_ = ZV_TRY(st.f32("embeddings.word_embeddings.weight", {kVocabSize, kHidden}));
  e->pos_emb_ = ZV_TRY(st.f32("embeddings.position_embeddings.weight", {kMaxPositions, kHidden}));
  e->type_emb_ = ZV_TRY(st.f32("embeddings.token_type_embeddings.weight", {kTokenTypes, kHidden}));
  e->params_.reserve(kSmallParams);
  e->emb_norm_ = ZV_TRY(load_norm(st, e->params_, "embeddings.LayerNorm"));
  for (std::size_t i = 0; i < kLayers; ++i) {
    const std::string p = layer_prefix(i);
    EncoderLayer l;
    l.query = ZV_TRY(load_linear(st, e->params_, p + "attention.self.query", kHidden, kHidden));
    l.key = ZV_TRY(load_linear(st, e->params_, p + "attention.self.key", kHidden, kHidden));
    l.value = ZV_TRY(load_linear(st, e->params_, p + "attention.self.value", kHidden, kHidden));
    l.attn_out = ZV_TRY(load_linear(st, e->params_, p + "attention.output.dense", kHidden, kHidden));
    l.attn_norm = ZV_TRY(load_norm(st, e->params_, p + "attention.output.LayerNorm"));
    l.intermediate = ZV_TRY(load_linear(st, e->params_, p + "intermediate.dense", kIntermediate, kHidden));
    l.output = ZV_TRY(load_linear(st, e->params_, p + "output.dense", kHidden, kIntermediate));
    l.out_norm = ZV_TRY(load_norm(st, e->params_, p + "output.LayerNorm"));
    e->layers_.push_back(std::move(l));
  }
  // Everything outside the embedding tables now lives in packed or copied form: drop the
  // mapping's pages for it (reading neighbours may have mapped them back).
  for (const auto& [name, t] : st.tensors())
    if (name.rfind("embeddings.", 0) != 0) st.release(t.data, t.nbytes);
  e->pool_ = ZV_TRY(pool::Pool::create(threads));
  return e;
}

Result<std::vector<std::int32_t>> BertEmbedder::tokenize(std::string_view text) const {
  return tokenizer_.encode(text, kMaxTokens);
}

Result<Embedding> BertEmbedder::encode(std::string_view text) const {
  Result<Embedding> result = support::err(EmbedError::tensor("not run"));
  pool_->run([&] {
    try {
      auto ids = tokenize(text);
      if (!ids.ok()) {
        result = std::move(ids).take_err();
        return;
      }
      // Only a tokenizer file without special tokens can yield no token at all.
      if (ids.value().empty() || ids.value().size() > kMaxTokens) {
        result = support::err(EmbedError::tensor("cannot embed a sequence of " +
                                                 std::to_string(ids.value().size()) + " tokens"));
        return;
      }
      result = forward(ids.value());
    } catch (const std::bad_alloc&) {
      result = support::err(EmbedError::tensor("out of memory"));
    }
  });
  return result;
}

// Runs inside the arena. `ids` holds 1..512 ids below the vocabulary size (checked by the
// caller and at load).
Embedding BertEmbedder::forward(std::span<const std::int32_t> ids) const {
  const std::size_t n = ids.size();
  constexpr std::size_t H = kHidden;
  std::vector<float> x(n * H), q(n * H), k(n * H), v(n * H), ctx(n * H), a(n * H), inter(n * kIntermediate);

  // Embeddings: word + position + token type 0, then layer norm.
  for (std::size_t i = 0; i < n; ++i) {
    const float* w = word_emb_ + static_cast<std::size_t>(ids[i]) * H;
    const float* p = pos_emb_ + i * H;
    float* row = x.data() + i * H;
    for (std::size_t c = 0; c < H; ++c) row[c] = w[c] + p[c] + type_emb_[c];
  }
  run_layer_norm(*pool_, x.data(), nullptr, n, emb_norm_);

  for (std::size_t l = 0; l < layers_.size(); ++l) {
    const EncoderLayer& L = layers_[l];
    // Only the first token's state is pooled, so the last layer computes its queries and
    // everything after the attention for that row alone.
    const std::size_t rows = l + 1 == layers_.size() ? 1 : n;

    run_linear(*pool_, {{x.data(), rows, &L.query, q.data(), false},
                        {x.data(), n, &L.key, k.data(), false},
                        {x.data(), n, &L.value, v.data(), false}});

    pool_->parallel_for(kHeads, [&](std::size_t h) {
      // Keys of this head transposed to [32 x n_pad] (zero padded), so that the scores are
      // a product with 32-column panels like every other.
      thread_local std::vector<float> keys_t, scores;
      const std::size_t n_pad = (n + gemm::kPanel - 1) / gemm::kPanel * gemm::kPanel;
      keys_t.assign(kHeadDim * n_pad, 0.0f);
      scores.resize(rows * n);
      const std::size_t off = h * kHeadDim;
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t d = 0; d < kHeadDim; ++d) keys_t[d * n_pad + j] = k[j * H + off + d];
      for (std::size_t j = 0; j < n; j += gemm::kPanel)
        gemm::panel_product(rows, kHeadDim, q.data() + off, H, keys_t.data() + j, n_pad,
                            scores.data() + j, n, std::min(gemm::kPanel, n - j));
      // The attention bias is 0 for every key: a single text is never padded.
      kernels::softmax_rows(scores.data(), rows, n, n, kScoreScale);
      gemm::panel_product(rows, n, scores.data(), n, v.data() + off, H, ctx.data() + off, H,
                          kHeadDim);
    });

    run_linear(*pool_, {{ctx.data(), rows, &L.attn_out, a.data(), false}});
    run_layer_norm(*pool_, a.data(), x.data(), rows, L.attn_norm);
    run_linear(*pool_, {{a.data(), rows, &L.intermediate, inter.data(), true}});
    run_linear(*pool_, {{inter.data(), rows, &L.output, x.data(), false}});
    run_layer_norm(*pool_, x.data(), a.data(), rows, L.out_norm);
  }

  Embedding out;
  double sq = 0.0;
  for (std::size_t c = 0; c < H; ++c) sq += static_cast<double>(x[c]) * x[c];
  const float norm = static_cast<float>(std::sqrt(sq));
  for (std::size_t c = 0; c < H; ++c) out[c] = x[c] / norm;
  return out;
}

}  // namespace zavmir_embed_core::bert
