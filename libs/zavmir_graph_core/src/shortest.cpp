#include "zavmir_graph_core/shortest.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>

#include "zavmir_graph_core/union_find.h"

namespace zavmir_graph_core {

namespace {

// Multi-source breadth-first search: 64 * W sources advance together, one bit each, so one
// pass over an edge serves every source whose frontier crosses it. Each node carries W words
// of "reached" bits (seen) and W words of "reached at the current level" bits (frontier).
// A level is taken either top-down (push: OR each frontier node's bits into its neighbours)
// or, when the frontier's edges are a large share of the graph, bottom-up (pull: each node
// not yet reached by every source ORs its neighbours' frontier bits).
template <int W>
class BatchSearch {
 public:
  static constexpr size_t kLanes = 64 * W;

  explicit BatchSearch(NodeId n)
      : seen_(static_cast<size_t>(n) * W),
        bits_(static_cast<size_t>(n) * W),
        scratch_(static_cast<size_t>(n) * W),
        stamp_(n) {}

  DistanceTotals run(const Adjacency& g, const NodeId* sources, size_t count) {
    std::fill(seen_.begin(), seen_.end(), 0);
    std::fill(stamp_.begin(), stamp_.end(), 0);
    std::fill_n(full_, W, 0);
    frontier_.clear();
    for (size_t b = 0; b < count; ++b) {
      const uint64_t bit = uint64_t{1} << (b % 64);
      full_[b / 64] |= bit;
      const NodeId s = sources[b];
      if (!any(&bits_[index(s)])) frontier_.push_back(s);
      bits_[index(s) + b / 64] |= bit;
      seen_[index(s) + b / 64] |= bit;
    }

    DistanceTotals totals;
    const uint64_t entries = g.targets.size();
    uint32_t level = 0;
    while (!frontier_.empty()) {
      ++level;
      uint64_t frontier_entries = 0;
      for (NodeId v : frontier_) frontier_entries += g.offsets[v + 1] - g.offsets[v];
      const uint64_t reached =
          frontier_entries * kPullShare > entries ? pull_level(g) : push_level(g, level);
      totals.sum += static_cast<uint64_t>(level) * reached;
      totals.count += reached;
    }
    return totals;  // bits_ and scratch_ are all zero again
  }

 private:
  static constexpr uint32_t kDone = 0xFFFFFFFF;  // stamp of a node every source has reached
  static constexpr uint64_t kPullShare = 16;     // pull once the frontier has 1/16 of the edges

  static size_t index(NodeId v) { return static_cast<size_t>(v) * W; }
  static bool any(const uint64_t* words) {
    uint64_t x = 0;
    for (int k = 0; k < W; ++k) x |= words[k];
    return x != 0;
  }

  // Takes the fresh bits of node w (bits arrived and not seen before) into seen and the
  // next frontier; returns how many sources reached it now.
  uint64_t settle(NodeId w, const uint64_t* arrived, uint64_t* frontier_bits) {
    uint64_t* sw = &seen_[index(w)];
    uint64_t fresh_any = 0;
    uint64_t reached = 0;
    bool done = true;
    for (int k = 0; k < W; ++k) {
      const uint64_t fresh = arrived[k] & ~sw[k];
      sw[k] |= fresh;
      frontier_bits[k] = fresh;
      fresh_any |= fresh;
      reached += static_cast<uint64_t>(std::popcount(fresh));
      done &= sw[k] == full_[k];
    }
    if (fresh_any) next_frontier_.push_back(w);
    if (done) stamp_[w] = kDone;
    return reached;
  }

  uint64_t push_level(const Adjacency& g, uint32_t level) {
    const uint64_t* off = g.offsets.data();
    const NodeId* adj = g.targets.data();
    touched_.clear();
    for (NodeId v : frontier_) {
      const uint64_t* fv = &bits_[index(v)];
      for (uint64_t e = off[v]; e < off[v + 1]; ++e) {
        const NodeId w = adj[e];
        const uint32_t st = stamp_[w];
        if (st == kDone) continue;
        if (st != level) {
          stamp_[w] = level;
          touched_.push_back(w);
        }
        uint64_t* arrived = &scratch_[index(w)];
        for (int k = 0; k < W; ++k) arrived[k] |= fv[k];
      }
    }
    for (NodeId v : frontier_) std::fill_n(&bits_[index(v)], W, 0);
    next_frontier_.clear();
    uint64_t reached = 0;
    for (NodeId w : touched_) {
      uint64_t* arrived = &scratch_[index(w)];
      uint64_t copy[W];
      std::copy_n(arrived, W, copy);
      std::fill_n(arrived, W, 0);
      reached += settle(w, copy, &bits_[index(w)]);
    }
    frontier_.swap(next_frontier_);
    return reached;
  }

  uint64_t pull_level(const Adjacency& g) {
    const uint64_t* off = g.offsets.data();
    const NodeId* adj = g.targets.data();
    next_frontier_.clear();
    uint64_t reached = 0;
    for (NodeId v = 0; v < g.n; ++v) {
      if (stamp_[v] == kDone) continue;
      const uint64_t* sv = &seen_[index(v)];
      uint64_t arrived[W] = {};
      for (uint64_t e = off[v]; e < off[v + 1]; ++e) {
        const uint64_t* fw = &bits_[index(adj[e])];
        bool complete = true;
        for (int k = 0; k < W; ++k) {
          arrived[k] |= fw[k];
          complete &= (arrived[k] | sv[k]) == full_[k];
        }
        if (complete) break;  // every source missing here has arrived
      }
      reached += settle(v, arrived, &scratch_[index(v)]);
    }
    for (NodeId v : frontier_) std::fill_n(&bits_[index(v)], W, 0);
    bits_.swap(scratch_);
    frontier_.swap(next_frontier_);
    return reached;
  }

  std::vector<uint64_t> seen_;     // sources that reached the node
  std::vector<uint64_t> bits_;     // sources for which the node is on the current frontier
  std::vector<uint64_t> scratch_;  // bits arriving during a level (zero between levels)
  std::vector<uint32_t> stamp_;    // level at which push last touched the node, or kDone
  uint64_t full_[W] = {};          // the batch's source bits
  std::vector<NodeId> frontier_;
  std::vector<NodeId> next_frontier_;
  std::vector<NodeId> touched_;
};

// One breadth-first search at a time: a distance per node and a queue, nothing more. The
// queue holds the nodes in the order they are reached, so each level is a run of it. A
// level is expanded top-down (the frontier's edges) or, while the frontier's edges are a
// large share of those not yet expanded, bottom-up (each unreached node looks for a
// neighbour at the current distance and stops at the first).
class PlainSearch {
 public:
  explicit PlainSearch(NodeId n) : dist_(n, kUnreached), queue_(n) {}

  DistanceTotals run(const Adjacency& g, NodeId source) {
    const uint64_t* off = g.offsets.data();
    const NodeId* adj = g.targets.data();
    DistanceTotals totals;
    size_t head = 0, tail = 0;
    dist_[source] = 0;
    queue_[tail++] = source;
    uint64_t unexpanded = g.targets.size();  // edge entries of nodes not yet expanded
    bool bottom_up = false;
    size_t previous = 0;  // size of the previous frontier
    for (uint32_t level = 0; head < tail; ++level) {
      const size_t level_end = tail;
      const size_t frontier = level_end - head;
      uint64_t frontier_edges = 0;
      for (size_t i = head; i < level_end; ++i) {
        frontier_edges += off[queue_[i] + 1] - off[queue_[i]];
      }
      unexpanded -= frontier_edges;
      bottom_up = bottom_up ? frontier * kLeaveBottomUp > g.n
                            : frontier > previous && frontier_edges * kEnterBottomUp > unexpanded;
      previous = frontier;
      const uint32_t next = level + 1;
      if (bottom_up) {
        for (NodeId v = 0; v < g.n; ++v) {
          if (dist_[v] != kUnreached) continue;
          for (uint64_t e = off[v]; e < off[v + 1]; ++e) {
            if (dist_[adj[e]] != level) continue;
            dist_[v] = next;
            queue_[tail++] = v;
            break;
          }
        }
      } else {
        for (size_t i = head; i < level_end; ++i) {
          const NodeId v = queue_[i];
          for (uint64_t e = off[v]; e < off[v + 1]; ++e) {
            const NodeId w = adj[e];
            if (dist_[w] != kUnreached) continue;
            dist_[w] = next;
            queue_[tail++] = w;
          }
        }
      }
      totals.sum += static_cast<uint64_t>(next) * (tail - level_end);
      totals.count += tail - level_end;
      head = level_end;
    }
    // The queue holds every reached node.
    for (size_t i = 0; i < tail; ++i) dist_[queue_[i]] = kUnreached;
    return totals;
  }

 private:
  static constexpr uint32_t kUnreached = 0xFFFFFFFF;
  // Bottom-up once a growing frontier has more than 1/14 of the unexpanded edges; back to
  // top-down once it holds fewer than 1/24 of the nodes (Beamer et al., 2012).
  static constexpr uint64_t kEnterBottomUp = 14;
  static constexpr uint64_t kLeaveBottomUp = 24;
  std::vector<uint32_t> dist_;
  std::vector<NodeId> queue_;
};

DistanceTotals add(DistanceTotals a, const DistanceTotals& b) {
  a.sum += b.sum;
  a.count += b.count;
  return a;
}

DistanceTotals sum_distances_plain(const Adjacency& g, const std::vector<NodeId>& sources,
                                   size_t workers) {
  if (workers <= 1 || sources.size() < kParallelMinSources) {
    PlainSearch search(g.n);
    DistanceTotals totals;
    for (NodeId s : sources) totals = add(totals, search.run(g, s));
    return totals;
  }
  // One search per thread of the pool, which has at most `workers` threads.
  tbb::enumerable_thread_specific<PlainSearch> searches([&] { return PlainSearch(g.n); });
  tbb::enumerable_thread_specific<DistanceTotals> totals;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, sources.size(), 8),
                    [&](const tbb::blocked_range<size_t>& range) {
                      PlainSearch& search = searches.local();
                      DistanceTotals& mine = totals.local();
                      for (size_t i = range.begin(); i != range.end(); ++i)
                        mine = add(mine, search.run(g, sources[i]));
                    });
  return totals.combine(add);
}

template <int W>
DistanceTotals sum_distances_batched(const Adjacency& g, const std::vector<NodeId>& sources,
                                     size_t workers) {
  constexpr size_t lanes = BatchSearch<W>::kLanes;
  const size_t batches = (sources.size() + lanes - 1) / lanes;
  std::vector<DistanceTotals> per_batch(batches);
  auto run_batch = [&](BatchSearch<W>& search, size_t b) {
    const size_t first = b * lanes;
    const size_t count = std::min(lanes, sources.size() - first);
    per_batch[b] = search.run(g, sources.data() + first, count);
  };
  if (workers <= 1 || batches <= 1 || sources.size() < kParallelMinSources) {
    BatchSearch<W> search(g.n);
    for (size_t b = 0; b < batches; ++b) run_batch(search, b);
  } else {
    // One search per group, so that at most `groups` are alive; group i takes batches
    // i, i + groups, ...
    const size_t groups = std::min(workers, batches);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, groups, 1),
                      [&](const tbb::blocked_range<size_t>& range) {
                        for (size_t group = range.begin(); group != range.end(); ++group) {
                          BatchSearch<W> search(g.n);
                          for (size_t b = group; b < batches; b += groups) run_batch(search, b);
                        }
                      });
  }
  DistanceTotals totals;
  for (const DistanceTotals& t : per_batch) totals = add(totals, t);
  return totals;
}

size_t pool_workers() {
  return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

}  // namespace

uint64_t search_bytes_per_node(int words) {
  if (words == 0) return 2 * sizeof(uint32_t);
  return 3 * 8 * static_cast<uint64_t>(words) + sizeof(uint32_t) + 3 * sizeof(NodeId);
}

SearchPlan plan_searches(uint64_t nodes, size_t sources, size_t workers, uint64_t budget) {
  workers = std::max<size_t>(workers, 1);
  const int preferred = sources >= 2048 ? 4 : sources >= 512 ? 2 : 1;
  for (int words = preferred; words >= 1; words /= 2) {
    const uint64_t per_search = std::max<uint64_t>(1, nodes * search_bytes_per_node(words));
    const uint64_t fit = budget / per_search;
    if (fit >= 1) return {words, static_cast<size_t>(std::min<uint64_t>(workers, fit))};
  }
  return {0, workers};
}

DistanceTotals sum_distances(const Adjacency& graph, const std::vector<NodeId>& sources,
                             const SearchPlan& plan) {
  switch (plan.words) {
    case 4:
      return sum_distances_batched<4>(graph, sources, plan.workers);
    case 2:
      return sum_distances_batched<2>(graph, sources, plan.workers);
    case 1:
      return sum_distances_batched<1>(graph, sources, plan.workers);
    default:
      return sum_distances_plain(graph, sources, plan.workers);
  }
}

DistanceTotals sum_distances(const Adjacency& graph, const std::vector<NodeId>& sources) {
  return sum_distances(graph, sources,
                       plan_searches(graph.n, sources.size(), pool_workers(), UINT64_MAX));
}

GraphResult<Adjacency> largest_component(const Csr& csr) {
  ZV_TRY(validate_csr(csr));
  const auto n = static_cast<NodeId>(csr.n_nodes);
  UnionFind sets(n);
  for (NodeId i = 0; i < n; ++i) {
    for (int64_t j = csr.indptr[i]; j < csr.indptr[i + 1]; ++j) {
      sets.unite(i, static_cast<NodeId>(csr.indices[j]));
    }
  }
  ComponentLabels labels = label_components(sets);
  NodeId best = 0;  // labels follow smallest node ids, so the first largest wins ties
  for (NodeId c = 1; c < labels.count(); ++c) {
    if (labels.sizes[c] > labels.sizes[best]) best = c;
  }
  std::vector<NodeId> keep(n, kNoNode);
  NodeId k = 0;
  for (NodeId v = 0; v < n; ++v) {
    if (labels.label[v] == best) keep[v] = k++;
  }
  return build_simple_subgraph(csr, keep, k);
}

GraphResult<double> average_shortest_path_length(const Csr& csr) {
  Adjacency component = ZV_TRY(largest_component(csr));
  const NodeId k = component.n;
  if (k <= 1) return 0.0;
  std::vector<NodeId> sources(k);
  for (NodeId v = 0; v < k; ++v) sources[v] = v;
  const DistanceTotals totals = sum_distances(component, sources);
  return static_cast<double>(totals.sum) / (static_cast<double>(k) * static_cast<double>(k - 1));
}

GraphResult<double> average_shortest_path_length_sampled(const Csr& csr, uint64_t n_sources) {
  Adjacency component = ZV_TRY(largest_component(csr));
  const NodeId k = component.n;
  if (n_sources == 0 || k < 2) return 0.0;
  const uint64_t s = std::min<uint64_t>(n_sources, k);
  std::vector<NodeId> sources(s);
  for (uint64_t i = 0; i < s; ++i) sources[i] = static_cast<NodeId>(i * k / s);
  // The memory of the plain searches the estimator is bounded by: one distance vector
  // and one queue per worker.
  const size_t workers = pool_workers();
  const uint64_t budget = static_cast<uint64_t>(k) * search_bytes_per_node(0) * workers;
  const DistanceTotals totals =
      sum_distances(component, sources, plan_searches(k, sources.size(), workers, budget));
  if (totals.count == 0) return 0.0;
  return static_cast<double>(totals.sum) / static_cast<double>(totals.count);
}

}  // namespace zavmir_graph_core
