#include "zavmir_graph_core/centrality.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>

namespace zavmir_graph_core {

namespace {

// Upper bound on chunks, so that the per-chunk accumulators stay few.
constexpr NodeId kMaxChunks = 64;

constexpr uint32_t kUnreached = 0xFFFFFFFF;

// Search state of one worker, sized for the whole graph and reused across sources. Arrays
// indexed by node are restored to their resting values after each source; arrays indexed
// by BFS position are overwritten.
struct BrandesWorkspace {
  explicit BrandesWorkspace(NodeId n)
      : depth(n, kUnreached),
        incoming(n, 0.0),
        coef(n, 0.0),
        order(n + 1),
        sigma(n),
        next_coef(n) {}
  std::vector<uint32_t> depth;    // by node: BFS depth, kUnreached at rest
  std::vector<double> incoming;   // by node: sum of sigma over neighbours searched so far
  std::vector<double> coef;       // by node: (1 + delta) / sigma on the level below, else 0
  std::vector<NodeId> order;      // by position: nodes in BFS order (+1 spare slot)
  std::vector<double> sigma;      // by position: number of shortest paths from the source
  std::vector<double> next_coef;  // by position: coef computed for the current level
  std::vector<size_t> levels;     // positions where each depth starts, then the end
};

// Sum of values[x] over the ids in [first, last), in four independent chains so that the
// additions overlap instead of waiting on each other.
inline double sum_over(const double* values, const NodeId* first, const NodeId* last) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (; last - first >= 4; first += 4) {
    s0 += values[first[0]];
    s1 += values[first[1]];
    s2 += values[first[2]];
    s3 += values[first[3]];
  }
  for (; first != last; ++first) s0 += values[*first];
  return (s0 + s1) + (s2 + s3);
}

// Adds the dependencies of every node on source s to acc. The searches run level by level
// so that their inner loops need no test of the neighbour's depth:
// - forward: every neighbour w of a level-d node gets sigma added to incoming[w]. A node of
//   level d + 1 has neighbours on levels d to d + 2 only, so once level d is done its
//   incoming sum is exactly its path count. Discovery is a branch-free min on the depth.
// - backward: while level d is processed only nodes of level d + 1 hold a non-zero coef,
//   so delta(v) = sigma(v) * (sum of coef over all neighbours).
// Parallel edges are repeated entries and so count once per edge in both sums.
void accumulate_source(const Adjacency& g, NodeId s, BrandesWorkspace& ws, double* acc) {
  const uint64_t* off = g.offsets.data();
  const NodeId* adj = g.targets.data();
  uint32_t* depth = ws.depth.data();
  double* incoming = ws.incoming.data();
  double* coef = ws.coef.data();
  NodeId* order = ws.order.data();
  double* sigma = ws.sigma.data();
  double* next_coef = ws.next_coef.data();
  std::vector<size_t>& levels = ws.levels;

  order[0] = s;
  depth[s] = 0;
  sigma[0] = 1.0;
  levels.assign({0, 1});
  size_t tail = 1;
  for (uint32_t d = 0;; ++d) {
    const size_t begin = levels[d];
    const size_t end = levels[d + 1];
    const uint32_t next_depth = d + 1;
    for (size_t i = begin; i < end; ++i) {
      const NodeId v = order[i];
      const double sv = sigma[i];
      for (uint64_t e = off[v]; e < off[v + 1]; ++e) {
        const NodeId w = adj[e];
        incoming[w] += sv;
        const uint32_t old = depth[w];
        depth[w] = std::min(old, next_depth);
        order[tail] = w;
        tail += old > next_depth;  // only kUnreached exceeds the next depth
      }
    }
    if (tail == end) break;
    for (size_t i = end; i < tail; ++i) sigma[i] = incoming[order[i]];
    levels.push_back(tail);
  }

  // levels holds the start of each depth 0..D and the end; walk depths D..1.
  const size_t depths = levels.size() - 1;
  for (size_t d = depths - 1; d >= 1; --d) {
    const size_t begin = levels[d];
    const size_t end = levels[d + 1];
    for (size_t i = begin; i < end; ++i) {
      const NodeId v = order[i];
      const double sum = sum_over(coef, adj + off[v], adj + off[v + 1]);
      acc[v] += sigma[i] * sum;
      next_coef[i] = 1.0 / sigma[i] + sum;
    }
    if (d + 1 < depths) {
      for (size_t i = end; i < levels[d + 2]; ++i) coef[order[i]] = 0.0;
    }
    for (size_t i = begin; i < end; ++i) coef[order[i]] = next_coef[i];
  }
  for (size_t i = levels[1]; i < (depths > 1 ? levels[2] : levels[1]); ++i) coef[order[i]] = 0.0;
  for (size_t i = 0; i < tail; ++i) {
    depth[order[i]] = kUnreached;
    incoming[order[i]] = 0.0;
  }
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
