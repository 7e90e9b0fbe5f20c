#include "zavmir_embed_core/bert.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "support/fault.h"
#include "support/utf8.h"
#include "zavmir_embed_core/gemm.h"
#include "zavmir_embed_core/hub.h"
#include "zavmir_embed_core/kernels.h"

namespace zavmir_embed_core::bert {
namespace {

// A linear layer's output is computed in this many column blocks, and its rows in blocks of
// kLinearRows, one task per (row block, column block): fixed, so the result never depends
// on how many threads take part (nor does it on the blocks: each output is one sum over the
// input in order). Row blocks keep a long batch's tasks small enough to balance.
constexpr std::size_t kOutBlocks = 4;
constexpr std::size_t kLinearRows = 192;

// Most tokens one batched forward pass takes (bounds its working memory).
constexpr std::size_t kMaxBatchTokens = 4 * kMaxTokens;

struct LinearJob {
  const float* in;  // [rows x in], contiguous
  std::size_t rows;
  const Linear* lin;
  float* out;  // [rows x out], contiguous
  bool gelu;

  std::size_t row_blocks() const { return (rows + kLinearRows - 1) / kLinearRows; }
};

void run_linear_block(const LinearJob& job, std::size_t row_block, std::size_t block) {
  const gemm::PackedMatrix& w = *job.lin->weight;
  const std::size_t panels = w.out / gemm::kPanel / kOutBlocks;
  const std::size_t col = block * panels * gemm::kPanel;
  const std::size_t width = panels * gemm::kPanel;
  const std::size_t row = row_block * kLinearRows;
  const std::size_t rows = std::min(kLinearRows, job.rows - row);
  float* out = job.out + row * w.out;
  gemm::packed_product(rows, job.in + row * w.in, w.in, w, block * panels, panels, out, w.out);
  if (job.gelu)
    kernels::add_bias_gelu(out + col, rows, width, w.out, job.lin->bias + col);
  else
    kernels::add_bias(out + col, rows, width, w.out, job.lin->bias + col);
}

void run_linear(pool::Pool& pool, std::initializer_list<LinearJob> jobs) {
  std::size_t tasks = 0;
  for (const LinearJob& job : jobs) tasks += job.row_blocks() * kOutBlocks;
  const LinearJob* first = jobs.begin();
  pool.parallel_for(tasks, [first](std::size_t task) {
    const LinearJob* job = first;
    while (task >= job->row_blocks() * kOutBlocks) task -= job++->row_blocks() * kOutBlocks;
    run_linear_block(*job, task / kOutBlocks, task % kOutBlocks);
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
  return v != nullptr && support::utf8::decode_strict(v).has_value();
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

// Packed weights loaded so far; a new weight equal to one of them shares it.
using PackedSet = std::vector<std::shared_ptr<const gemm::PackedMatrix>>;

Result<Linear> load_linear(const safetensors::SafeTensors& st, std::vector<float>& params,
                           PackedSet& packed, const std::string& name, std::size_t out,
                           std::size_t in) {
  const float* w = ZV_TRY(st.f32(name + ".weight", {out, in}));
  const float* b = ZV_TRY(st.f32(name + ".bias", {out}));
  auto weight = std::make_shared<gemm::PackedMatrix>();
  if (!gemm::pack(w, out, in, *weight))
    return support::err(EmbedError::tensor("out of memory packing " + name + ".weight"));
  st.release(w, out * in * sizeof(float));
  Linear lin{weight, keep_small(st, params, b, out)};
  for (const auto& p : packed)
    if (p->out == out && p->in == in &&
        std::memcmp(p->data.get(), weight->data.get(), out * in * sizeof(float)) == 0) {
      lin.weight = p;
      return lin;
    }
  packed.push_back(weight);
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
      if (!path)
        return support::err(
            EmbedError::hub(std::string(names[i]) + " not in HF cache (offline mode)"));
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
  PackedSet packed;
  e->emb_norm_ = ZV_TRY(load_norm(st, e->params_, "embeddings.LayerNorm"));
  for (std::size_t i = 0; i < kLayers; ++i) {
    const std::string p = layer_prefix(i);
    EncoderLayer l;
    l.query =
        ZV_TRY(load_linear(st, e->params_, packed, p + "attention.self.query", kHidden, kHidden));
    l.key = ZV_TRY(load_linear(st, e->params_, packed, p + "attention.self.key", kHidden, kHidden));
    l.value =
        ZV_TRY(load_linear(st, e->params_, packed, p + "attention.self.value", kHidden, kHidden));
    l.attn_out =
        ZV_TRY(load_linear(st, e->params_, packed, p + "attention.output.dense", kHidden, kHidden));
    l.attn_norm = ZV_TRY(load_norm(st, e->params_, p + "attention.output.LayerNorm"));
    l.intermediate = ZV_TRY(
        load_linear(st, e->params_, packed, p + "intermediate.dense", kIntermediate, kHidden));
    l.output =
        ZV_TRY(load_linear(st, e->params_, packed, p + "output.dense", kHidden, kIntermediate));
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

struct BertEmbedder::Request {
  std::vector<std::int32_t> ids;
  float* out = nullptr;  // kHidden floats for the result
  bool out_of_memory = false;
  bool done = false;
};

Result<std::vector<std::int32_t>> BertEmbedder::embeddable_ids(std::string_view text) const {
  Result<std::vector<std::int32_t>> ids = support::err(EmbedError::tensor("out of memory"));
  try {
    ids = tokenize(text);
  } catch (const std::bad_alloc&) {
    return ids;
  }
  if (!ids.ok()) return ids;
  // Only a tokenizer file without special tokens can yield no token at all.
  if (ids.value().empty() || ids.value().size() > kMaxTokens)
    return support::err(EmbedError::tensor("cannot embed a sequence of " +
                                           std::to_string(ids.value().size()) + " tokens"));
  return ids;
}

Result<Embedding> BertEmbedder::encode(std::string_view text) const {
  {
    std::lock_guard<std::mutex> lock(batch_mu_);
    ++arriving_;
    batch_done_.notify_all();
  }
  Result<std::vector<std::int32_t>> ids = support::err(EmbedError::tensor("not run"));
  pool_->run([&] { ids = embeddable_ids(text); });
  if (!ids.ok()) {
    std::lock_guard<std::mutex> lock(batch_mu_);
    --arriving_;
    batch_done_.notify_all();
    return std::move(ids).take_err();
  }
  Embedding out;
  Request req;
  req.ids = std::move(ids).value();
  req.out = out.data();
  Request* const reqs[] = {&req};
  run_requests(reqs, true);
  if (req.out_of_memory) return support::err(EmbedError::tensor("out of memory"));
  return out;
}

Result<void> BertEmbedder::encode_many(std::span<const std::string_view> texts, float* out) const {
  if (texts.empty()) return {};
  // Tokenized in parallel, in blocks of texts; the first failing text (lowest index) wins.
  constexpr std::size_t kTextsPerTask = 32;
  std::vector<Request> reqs(texts.size());
  std::vector<std::optional<EmbedError>> block_error((texts.size() + kTextsPerTask - 1) /
                                                     kTextsPerTask);
  pool_->run([&] {
    pool_->parallel_for(block_error.size(), [&](std::size_t b) {
      const std::size_t end = std::min(texts.size(), (b + 1) * kTextsPerTask);
      for (std::size_t i = b * kTextsPerTask; i < end; ++i) {
        Result<std::vector<std::int32_t>> ids = embeddable_ids(texts[i]);
        if (!ids.ok()) {
          const EmbedError& e = ids.error();
          block_error[b] = EmbedError(e.kind(), "text " + std::to_string(i) + ": " + e.detail());
          return;
        }
        reqs[i].ids = std::move(ids).value();
        reqs[i].out = out + i * kHidden;
      }
    });
  });
  for (const auto& e : block_error)
    if (e) return support::err(*e);

  // Queued a batch's worth at a time, so that a concurrent encode waits for one batch of
  // these at most rather than for all of them.
  std::vector<Request*> group;
  std::size_t tokens = 0;
  for (std::size_t i = 0; i <= reqs.size(); ++i) {
    if (!group.empty() && (i == reqs.size() || tokens + reqs[i].ids.size() > kMaxBatchTokens)) {
      run_requests(group, false);
      for (const Request* r : group)
        if (r->out_of_memory) return support::err(EmbedError::tensor("out of memory"));
      group.clear();
      tokens = 0;
    }
    if (i < reqs.size()) {
      group.push_back(&reqs[i]);
      tokens += reqs[i].ids.size();
    }
  }
  return {};
}

void BertEmbedder::run_requests(std::span<Request* const> reqs, bool arrival) const {
  // How long a batch may wait for encodes still tokenizing, and for one to start while
  // calls come in together: both far below the pass they would share.
  constexpr auto kJoinWait = std::chrono::milliseconds(2);
  constexpr auto kCompanionWait = std::chrono::microseconds(300);
  constexpr auto kTogether = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  const auto join_deadline = start + kJoinWait;
  bool companion_waited = false;
  std::unique_lock<std::mutex> lock(batch_mu_);
  waiting_.insert(waiting_.end(), reqs.begin(), reqs.end());
  if (batch_running_) last_queued_behind_ = start;
  if (arrival) {
    --arriving_;
    batch_done_.notify_all();
  }
  // Batches are taken from the front and run one at a time, so the last of `reqs` is done
  // last.
  const Request* last = reqs.back();
  while (!last->done) {
    if (batch_running_) {
      batch_done_.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (arriving_ > 0 && now < join_deadline) {
      batch_done_.wait_until(lock, join_deadline);
      continue;
    }
    if (arrival && !companion_waited && now - last_queued_behind_ < kTogether) {
      companion_waited = true;
      batch_done_.wait_until(lock, now + kCompanionWait);
      continue;
    }
    // Run one batch: the oldest waiting requests within the token budget.
    batch_running_ = true;
    std::vector<Request*> batch;
    std::size_t tokens = 0;
    while (!waiting_.empty() &&
           (batch.empty() || tokens + waiting_.front()->ids.size() <= kMaxBatchTokens)) {
      tokens += waiting_.front()->ids.size();
      batch.push_back(waiting_.front());
      waiting_.pop_front();
    }
    lock.unlock();
    pool_->run([&] {
      try {
        forward(batch);
      } catch (const std::bad_alloc&) {
        for (Request* r : batch) r->out_of_memory = true;
      }
    });
    lock.lock();
    for (Request* r : batch) r->done = true;
    batch_running_ = false;
    batch_done_.notify_all();
  }
}

// Runs inside the arena. Each request holds 1..512 ids below the vocabulary size (checked
// by encode and at load). The sequences' rows are stacked: linear layers and layer norms
// run over all rows at once, attention within each sequence.
void BertEmbedder::forward(const std::vector<Request*>& batch) const {
  constexpr std::size_t H = kHidden;
  const std::size_t seqs = batch.size();
  std::vector<std::size_t> first(seqs + 1, 0);  // first row of each sequence
  for (std::size_t s = 0; s < seqs; ++s) first[s + 1] = first[s] + batch[s]->ids.size();
  const std::size_t n = first[seqs];
  std::vector<float> x(n * H), q(n * H), k(n * H), v(n * H), ctx(n * H), a(n * H),
      inter(n * kIntermediate);

  // Embeddings: word + position + token type 0, then layer norm.
  for (std::size_t s = 0; s < seqs; ++s)
    for (std::size_t i = 0; i < batch[s]->ids.size(); ++i) {
      const float* w = word_emb_ + static_cast<std::size_t>(batch[s]->ids[i]) * H;
      const float* p = pos_emb_ + i * H;
      float* row = x.data() + (first[s] + i) * H;
      for (std::size_t c = 0; c < H; ++c) row[c] = w[c] + p[c] + type_emb_[c];
    }
  run_layer_norm(*pool_, x.data(), nullptr, n, emb_norm_);

  for (std::size_t l = 0; l < layers_.size(); ++l) {
    const EncoderLayer& L = layers_[l];
    // Only each sequence's first token is pooled, so the last layer computes its queries
    // and everything after the attention for those rows alone: they are gathered into the
    // first `seqs` rows of `a` (query row s belongs to sequence s).
    const bool last = l + 1 == layers_.size();
    const std::size_t rows = last ? seqs : n;
    const float* query_in = x.data();
    if (last) {
      for (std::size_t s = 0; s < seqs; ++s)
        std::copy_n(x.data() + first[s] * H, H, a.data() + s * H);
      query_in = a.data();
    }

    run_linear(*pool_, {{query_in, rows, &L.query, q.data(), false},
                        {x.data(), n, &L.key, k.data(), false},
                        {x.data(), n, &L.value, v.data(), false}});

    pool_->parallel_for(seqs * kHeads, [&](std::size_t task) {
      const std::size_t s = task / kHeads, h = task % kHeads;
      const std::size_t len = first[s + 1] - first[s];
      const std::size_t q_row = last ? s : first[s];
      const std::size_t q_rows = last ? 1 : len;
      const float* ks = k.data() + first[s] * H;
      const float* vs = v.data() + first[s] * H;
      // Keys of this head transposed to [32 x len_pad] (zero padded), so that the scores
      // are a product with 32-column panels like every other.
      thread_local std::vector<float> keys_t, scores;
      const std::size_t len_pad = (len + gemm::kPanel - 1) / gemm::kPanel * gemm::kPanel;
      keys_t.assign(kHeadDim * len_pad, 0.0f);
      scores.resize(q_rows * len);
      const std::size_t off = h * kHeadDim;
      for (std::size_t j = 0; j < len; ++j)
        for (std::size_t d = 0; d < kHeadDim; ++d) keys_t[d * len_pad + j] = ks[j * H + off + d];
      for (std::size_t j = 0; j < len; j += gemm::kPanel)
        gemm::panel_product(q_rows, kHeadDim, q.data() + q_row * H + off, H, keys_t.data() + j,
                            len_pad, scores.data() + j, len, std::min(gemm::kPanel, len - j));
      // The attention bias is 0 for every key: a single text is never padded.
      kernels::softmax_rows(scores.data(), q_rows, len, len, kScoreScale);
      gemm::panel_product(q_rows, len, scores.data(), len, vs + off, H,
                          ctx.data() + q_row * H + off, H, kHeadDim);
    });

    // The residual of the attention block is the layer input of the query rows.
    std::vector<float>& residual = last ? a : x;
    float* attn = last ? x.data() : a.data();  // x is free in the last layer once K, V exist
    run_linear(*pool_, {{ctx.data(), rows, &L.attn_out, attn, false}});
    run_layer_norm(*pool_, attn, residual.data(), rows, L.attn_norm);
    run_linear(*pool_, {{attn, rows, &L.intermediate, inter.data(), true}});
    float* out = last ? a.data() : x.data();
    run_linear(*pool_, {{inter.data(), rows, &L.output, out, false}});
    run_layer_norm(*pool_, out, attn, rows, L.out_norm);
  }

  // The last layer left sequence s's [CLS] state in row s of `a`.
  for (std::size_t s = 0; s < seqs; ++s) {
    const float* cls = a.data() + s * H;
    double sq = 0.0;
    for (std::size_t c = 0; c < H; ++c) sq += static_cast<double>(cls[c]) * cls[c];
    const float norm = static_cast<float>(std::sqrt(sq));
    for (std::size_t c = 0; c < H; ++c) batch[s]->out[c] = cls[c] / norm;
  }
}

}  // namespace zavmir_embed_core::bert
