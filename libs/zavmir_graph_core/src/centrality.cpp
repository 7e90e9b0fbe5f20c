#include "zavmir_graph_core/centrality.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>

namespace zavmir_graph_core {

namespace {

// Upper bound on chunks, so that the per-chunk accumulators stay few.
constexpr NodeId kMaxChunks = 64;

// Search state of one worker, sized for the whole graph and reused across sources.
struct BrandesWorkspace {
  explicit BrandesWorkspace(NodeId n) : dist(n, -1), sigma(n), coef(n), order(n) {}
  std::vector<int32_t> dist;   // BFS depth, -1 when unreached (reset after each source)
  std::vector<double> sigma;   // number of shortest paths from the source
  std::vector<double> coef;    // (1 + delta) / sigma, for the backward pass
  std::vector<NodeId> order;   // nodes in BFS order
};

// Adds the dependencies of every node on source s to acc.
void accumulate_source(const Adjacency& g, NodeId s, BrandesWorkspace& ws, double* acc) {
  const uint64_t* off = g.offsets.data();
  const NodeId* adj = g.targets.data();
  int32_t* dist = ws.dist.data();
  double* sigma = ws.sigma.data();
  double* coef = ws.coef.data();
  NodeId* order = ws.order.data();

  order[0] = s;
  dist[s] = 0;
  sigma[s] = 1.0;
  size_t head = 0;
  size_t tail = 1;
  while (head < tail) {
    const NodeId v = order[head++];
    const int32_t next_depth = dist[v] + 1;
    const double sv = sigma[v];
    for (uint64_t e = off[v]; e < off[v + 1]; ++e) {
      const NodeId w = adj[e];
      const int32_t dw = dist[w];
      if (dw < 0) {
        dist[w] = next_depth;
        sigma[w] = sv;
        order[tail++] = w;
      } else if (dw == next_depth) {
        sigma[w] += sv;  // one more path per edge, parallel edges included
      }
    }
  }

  // delta(v) = sigma(v) * sum over successors w of (1 + delta(w)) / sigma(w).
  for (size_t i = tail; i-- > 1;) {
    const NodeId v = order[i];
    const int32_t next_depth = dist[v] + 1;
    double sum = 0.0;
    for (uint64_t e = off[v]; e < off[v + 1]; ++e) {
      const NodeId w = adj[e];
      if (dist[w] == next_depth) sum += coef[w];
    }
    acc[v] += sigma[v] * sum;
    coef[v] = 1.0 / sigma[v] + sum;
  }
  for (size_t i = 0; i < tail; ++i) dist[order[i]] = -1;
}

// Reduction body over chunk indices: each leaf is one chunk of consecutive sources.
class ChunkSum {
 public:
  ChunkSum(const Adjacency& g, NodeId chunks) : g_(g), chunks_(chunks) {}
  ChunkSum(ChunkSum& other, tbb::split) : g_(other.g_), chunks_(other.chunks_) {}

  void operator()(const tbb::blocked_range<NodeId>& range) {
    if (acc_.empty()) acc_.assign(g_.n, 0.0);
    BrandesWorkspace ws(g_.n);
    for (NodeId c = range.begin(); c != range.end(); ++c) {
      const NodeId first = chunk_start(c);
      const NodeId last = chunk_start(c + 1);
      for (NodeId s = first; s < last; ++s) accumulate_source(g_, s, ws, acc_.data());
    }
  }

  void join(ChunkSum& right) {
    if (acc_.empty()) {
      acc_.swap(right.acc_);
      return;
    }
    if (right.acc_.empty()) return;
    for (NodeId v = 0; v < g_.n; ++v) acc_[v] += right.acc_[v];
  }

  std::vector<double>& result() {
    if (acc_.empty()) acc_.assign(g_.n, 0.0);
    return acc_;
  }

 private:
  NodeId chunk_start(NodeId c) const {
    return static_cast<NodeId>(static_cast<uint64_t>(c) * g_.n / chunks_);
  }

  const Adjacency& g_;
  NodeId chunks_;
  std::vector<double> acc_;
};

}  // namespace

std::vector<double> betweenness_centrality(const Adjacency& graph, bool normalized) {
  const NodeId n = graph.n;
  const NodeId chunks = std::clamp<NodeId>(n / kMinSourcesPerChunk, 1, kMaxChunks);
  ChunkSum sum(graph, chunks);
  if (chunks == 1) {
    sum(tbb::blocked_range<NodeId>(0, 1));  // small graphs stay on the calling thread
  } else {
    tbb::parallel_deterministic_reduce(tbb::blocked_range<NodeId>(0, chunks, 1), sum);
  }
  std::vector<double> values = std::move(sum.result());

  double scale = 1.0;
  if (normalized) {
    if (n > 2) scale = 1.0 / (static_cast<double>(n - 1) * static_cast<double>(n - 2));
  } else {
    scale = 0.5;  // each unordered pair was counted from both ends
  }
  if (scale != 1.0) {
    for (double& v : values) v *= scale;
  }
  return values;
}

GraphResult<std::vector<double>> betweenness_centrality(const Csr& csr, bool normalized) {
  Adjacency graph = ZV_TRY(build_graph_from_csr(csr));
  return betweenness_centrality(graph, normalized);
}

}  // namespace zavmir_graph_core
