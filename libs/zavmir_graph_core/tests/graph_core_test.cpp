// Kernels against direct reference implementations on random inputs, and the CSR checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <queue>
#include <random>
#include <set>
#include <tuple>

#include "zavmir_graph_core/centrality.h"
#include "zavmir_graph_core/clustering.h"
#include "zavmir_graph_core/connectivity.h"
#include "zavmir_graph_core/generators.h"
#include "zavmir_graph_core/pcg.h"
#include "zavmir_graph_core/shortest.h"

namespace zavmir_graph_core {
namespace {

// Symmetric CSR with sorted rows from an edge list; loops listed once in their row.
Csr csr_from_edges(int64_t n, const std::vector<std::pair<int64_t, int64_t>>& edges) {
  std::vector<std::vector<int64_t>> rows(n);
  for (auto [a, b] : edges) {
    rows[a].push_back(b);
    if (a != b) rows[b].push_back(a);
  }
  Csr csr;
  csr.n_nodes = n;
  csr.indptr.push_back(0);
  for (auto& row : rows) {
    std::sort(row.begin(), row.end());
    csr.indices.insert(csr.indices.end(), row.begin(), row.end());
    csr.indptr.push_back(static_cast<int64_t>(csr.indices.size()));
  }
  return csr;
}

// Random multigraph CSR with loops and repeated entries, rows sorted.
Csr random_csr(std::mt19937_64& rng, int64_t n, int64_t m) {
  std::vector<std::pair<int64_t, int64_t>> edges;
  std::uniform_int_distribution<int64_t> node(0, n - 1);
  for (int64_t e = 0; e < m; ++e) edges.emplace_back(node(rng), node(rng));
  return csr_from_edges(n, edges);
}

std::string error_text(const GraphResult<double>& r) { return r.ok() ? "ok" : r.error().display(); }

TEST(ValidateCsr, ReportsTheFirstFaultInOrder) {
  struct Case {
    std::vector<int64_t> indptr, indices;
    int64_t n;
    const char* message;
  };
  const Case cases[] = {
      {{0, 1}, {0}, 2, "invalid node id: indptr length 2 != n_nodes + 1 = 3"},
      {{0, 2, 1}, {0, 1}, 2, "invalid node id: indptr not monotonic at 2: 1 < 2"},
      {{-1, 0, 0}, {}, 2, "invalid node id: indptr not monotonic at 0: -1 < 0"},
      {{0, 1, 3}, {0, 1}, 2, "invalid node id: indptr tail 3 != indices length 2"},
      {{0, 1, 2}, {1, 2}, 2, "invalid node id: indices[1] = 2 out of range [0, 2)"},
      {{0, 1, 2}, {-4, 0}, 2, "invalid node id: indices[0] = -4 out of range [0, 2)"},
  };
  for (const Case& c : cases) {
    Csr csr{c.indptr, c.indices, c.n};
    EXPECT_EQ(error_text(average_clustering(csr)), c.message);
    EXPECT_EQ(error_text(average_shortest_path_length(csr)), c.message);
  }
}

TEST(BuildGraph, RejectsRowsOutsideIndicesAndBadEntries) {
  struct Case {
    std::vector<int64_t> indptr, indices;
    const char* message;
  };
  const Case cases[] = {
      {{0, 3, 3}, {1, 0}, "invalid node id: indices[2] out of range"},
      {{-2, 1, 2}, {1, 0}, "invalid node id: indices[-2] out of range"},
      {{0, -1, 2}, {1, 0}, "invalid node id: indices[-1] out of range"},
      {{5, 5, 5}, {1, 0}, "invalid node id: indices[5] out of range"},
      {{0, 1, 2}, {-1, 0}, "invalid node id: indices[0] = -1 is negative"},
      {{0, 1, 2}, {2, 0}, "invalid node id: indices[0] = 2 >= n_nodes (2)"},
      {{0, 1}, {1}, "invalid node id: indptr length 2 != n_nodes + 1 (3)"},
  };
  for (const Case& c : cases) {
    Csr csr{c.indptr, c.indices, 2};
    auto built = build_graph_from_csr(csr);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().display(), c.message);
    EXPECT_EQ(connected_components(csr).error().display(), c.message);
  }
}

// Brandes with explicit predecessor lists, one source at a time.
std::vector<double> reference_betweenness(const Adjacency& g) {
  std::vector<double> bc(g.n, 0.0);
  for (NodeId s = 0; s < g.n; ++s) {
    std::vector<int64_t> dist(g.n, -1);
    std::vector<double> sigma(g.n, 0.0), delta(g.n, 0.0);
    std::vector<std::vector<NodeId>> pred(g.n);
    std::vector<NodeId> order;
    std::queue<NodeId> q;
    dist[s] = 0;
    sigma[s] = 1;
    q.push(s);
    while (!q.empty()) {
      NodeId v = q.front();
      q.pop();
      order.push_back(v);
      for (NodeId w : g.neighbours(v)) {
        if (dist[w] < 0) {
          dist[w] = dist[v] + 1;
          q.push(w);
        }
        if (dist[w] == dist[v] + 1) {
          sigma[w] += sigma[v];
          pred[w].push_back(v);
        }
      }
    }
    for (size_t i = order.size(); i-- > 0;) {
      NodeId w = order[i];
      for (NodeId v : pred[w]) delta[v] += sigma[v] / sigma[w] * (1 + delta[w]);
      if (w != s) bc[w] += delta[w];
    }
  }
  return bc;
}

TEST(Betweenness, MatchesPredecessorBrandesOnMultigraphsSerialAndParallel) {
  std::mt19937_64 rng(7);
  for (int64_t n : {0, 1, 2, 5, 40, 180, 333}) {
    for (int trial = 0; trial < 3; ++trial) {
      Csr csr = random_csr(rng, n, n * (trial + 1));
      Adjacency g = build_graph_from_csr(csr).value();
      std::vector<double> want = reference_betweenness(g);
      std::vector<double> got = betweenness_centrality(g, false);
      ASSERT_EQ(got.size(), want.size());
      for (NodeId v = 0; v < g.n; ++v) EXPECT_NEAR(got[v], want[v] * 0.5, 1e-9 * (1 + want[v]));
      EXPECT_EQ(got, betweenness_centrality(g, false)) << "not deterministic";
    }
  }
}

TEST(Betweenness, ParallelEdgesAreSeparatePathsAndLoopsAreIgnored) {
  // 0-1 twice, 1-2 once, loop at 1: two shortest 0-2 paths through 1, 2 from both ends.
  Csr csr = csr_from_edges(3, {{0, 1}, {0, 1}, {1, 2}, {1, 1}});
  EXPECT_EQ(betweenness_centrality(csr, false).value(), (std::vector<double>{0, 1, 0}));
  // Square 0-1-3, 0-2-3 with 0-1 doubled: three 0-3 paths, two through 1, one through 2.
  Csr square = csr_from_edges(4, {{0, 1}, {0, 1}, {1, 3}, {0, 2}, {2, 3}});
  std::vector<double> bc = betweenness_centrality(square, false).value();
  // Pair (0, 3) passes 1 on 2 of its 3 paths and 2 on 1; pair (1, 2) passes 0 on 2 of 3.
  const std::vector<double> want = {2.0 / 3, 2.0 / 3, 1.0 / 3, 1.0 / 3};
  for (int v = 0; v < 4; ++v) EXPECT_NEAR(bc[v], want[v], 1e-12);
  // Only the upper triangle counts: an edge listed only below the diagonal is ignored.
  Csr lower{{0, 0, 1, 2}, {0, 1}, 3};
  EXPECT_EQ(betweenness_centrality(lower, false).value(), (std::vector<double>{0, 0, 0}));
}

// Direct evaluation of the clustering definition: binary search of w in row u.
double reference_clustering(const Csr& csr) {
  double total = 0;
  for (int64_t i = 0; i < csr.n_nodes; ++i) {
    const int64_t* row = csr.indices.data() + csr.indptr[i];
    const int64_t d = csr.indptr[i + 1] - csr.indptr[i];
    if (d < 2) continue;
    uint64_t t = 0;
    for (int64_t p = 0; p < d; ++p) {
      for (int64_t q = p + 1; q < d; ++q) {
        const int64_t u = row[p], w = row[q];
        if (u == i || w == i) continue;
        const int64_t* first = csr.indices.data() + csr.indptr[u];
        const int64_t* last = csr.indices.data() + csr.indptr[u + 1];
        if (std::binary_search(first, last, w)) ++t;
      }
    }
    total += 2.0 * static_cast<double>(t) / (static_cast<double>(d) * static_cast<double>(d - 1));
  }
  return csr.n_nodes ? total / static_cast<double>(csr.n_nodes) : 0.0;
}

TEST(Clustering, MatchesTheDefinitionWithLoopsAndRepeatedEntries) {
  std::mt19937_64 rng(11);
  for (int64_t n : {1, 2, 3, 8, 30, 200}) {
    for (int trial = 0; trial < 4; ++trial) {
      Csr csr = random_csr(rng, n, n * (trial + 1));
      EXPECT_NEAR(average_clustering(csr).value(), reference_clustering(csr), 1e-12);
    }
  }
  // Large enough to take the parallel path.
  Csr big = random_csr(rng, 30000, 120000);
  EXPECT_NEAR(average_clustering(big).value(), reference_clustering(big), 1e-12);
}

// Plain breadth-first search from every source.
DistanceTotals reference_totals(const Adjacency& g, const std::vector<NodeId>& sources) {
  DistanceTotals t;
  for (NodeId s : sources) {
    std::vector<int64_t> dist(g.n, -1);
    std::queue<NodeId> q;
    dist[s] = 0;
    q.push(s);
    while (!q.empty()) {
      NodeId v = q.front();
      q.pop();
      for (NodeId w : g.neighbours(v)) {
        if (dist[w] < 0) {
          dist[w] = dist[v] + 1;
          t.sum += static_cast<uint64_t>(dist[w]);
          ++t.count;
          q.push(w);
        }
      }
    }
  }
  return t;
}

TEST(SumDistances, BatchedSearchMatchesSingleSourceSearches) {
  std::mt19937_64 rng(5);
  // Source counts cover one, two and four words per batch, partial last batches, and
  // graphs that are sparse (long paths, many components) or dense.
  for (auto [n, m] :
       {std::pair<int64_t, int64_t>{300, 280}, {700, 2000}, {2600, 2600}, {2600, 9000}}) {
    Csr csr = random_csr(rng, n, m);
    Adjacency g = build_graph_from_csr(csr).value();
    for (size_t count : {size_t{1}, size_t{63}, size_t{100}, size_t{600}, size_t{2100}}) {
      if (count > g.n) continue;
      std::vector<NodeId> sources;
      for (size_t i = 0; i < count; ++i) sources.push_back(static_cast<NodeId>(i * g.n / count));
      DistanceTotals want = reference_totals(g, sources);
      DistanceTotals got = sum_distances(g, sources);
      EXPECT_EQ(got.sum, want.sum) << n << " " << m << " " << count;
      EXPECT_EQ(got.count, want.count);
    }
  }
}

TEST(SumDistances, EveryPlanGivesTheSameTotals) {
  // A sparse graph with enough sources for four-word batches (the second one partial), and a
  // dense one whose middle levels the plain search takes bottom-up.
  std::mt19937_64 rng(7);
  for (auto [n, m, count] :
       {std::tuple<int64_t, int64_t, NodeId>{2100, 3000, 2050}, {600, 12000, 300}}) {
    Csr csr = random_csr(rng, n, m);
    Adjacency g = build_graph_from_csr(csr).value();
    std::vector<NodeId> sources;
    for (NodeId v = 0; v < count; ++v) sources.push_back(v);
    const DistanceTotals want = reference_totals(g, sources);
    for (const SearchPlan plan : {SearchPlan{0, 1}, SearchPlan{0, 3}, SearchPlan{1, 2},
                                  SearchPlan{2, 1}, SearchPlan{4, 1}, SearchPlan{4, 3}}) {
      const DistanceTotals got = sum_distances(g, sources, plan);
      EXPECT_EQ(got.sum, want.sum)
          << n << " nodes, " << plan.words << " words, " << plan.workers << " workers";
      EXPECT_EQ(got.count, want.count);
    }
  }
}

TEST(SumDistances, PlansKeepTheirSearchesWithinTheBudget) {
  // The sampled estimator's budget is one distance and one queue entry per node and worker.
  const uint64_t n = 2000000;
  const uint64_t plain = n * search_bytes_per_node(0);
  struct Case {
    size_t sources, workers;
    uint64_t budget;
    SearchPlan want;
  };
  const Case cases[] = {
      {2048, 2, 2 * plain, {0, 2}},    // no batched search fits two plain ones: plain
      {2048, 8, 8 * plain, {2, 1}},    // a two-word search fits eight plain ones
      {2048, 16, 16 * plain, {4, 1}},  // a four-word search fits sixteen
      {2048, 32, 32 * plain, {4, 2}},  // room for two four-word searches
      {100, 4, UINT64_MAX, {1, 4}},    // unbounded: the width the source count is worth
      {600, 4, UINT64_MAX, {2, 4}},    // ... two words for 600 sources
      {5000, 4, UINT64_MAX, {4, 4}},   // ... four words for 5000
      {5000, 4, 0, {0, 4}},            // no budget at all: plain searches
  };
  for (const Case& c : cases) {
    const SearchPlan plan = plan_searches(n, c.sources, c.workers, c.budget);
    EXPECT_EQ(plan.words, c.want.words) << c.sources << " sources, " << c.workers << " workers";
    EXPECT_EQ(plan.workers, c.want.workers) << c.sources << " sources, " << c.workers;
    if (plan.words != 0) {
      EXPECT_LE(plan.workers * n * search_bytes_per_node(plan.words), c.budget);
    }
  }
}

TEST(ShortestPaths, LargestComponentAndSampling) {
  // Triangle 3-4-5 and edge 0-1 plus an isolated 2: the triangle is largest.
  Csr csr = csr_from_edges(6, {{0, 1}, {3, 4}, {4, 5}, {3, 5}});
  EXPECT_EQ(average_shortest_path_length(csr).value(), 1.0);
  // Path 0-1-2 and path 3-4-5 tie: the one holding node 0 wins; a lower-only entry counts.
  Csr tie{{0, 1, 1, 2, 3, 4, 4}, {1, 1, 4, 5}, 6};
  EXPECT_NEAR(average_shortest_path_length(tie).value(), 8.0 / 6.0, 1e-15);
  EXPECT_EQ(average_shortest_path_length_sampled(tie, 0).value(), 0.0);
  EXPECT_EQ(average_shortest_path_length_sampled(tie, 3).value(),
            average_shortest_path_length(tie).value());
  // One source at position 0 (node 0): distances 1 and 2.
  EXPECT_EQ(average_shortest_path_length_sampled(tie, 1).value(), 1.5);
}

TEST(Pcg64, SeedExpansionAndOutputs) {
  // Seed 0: first LCG step gives state 0xA17654E46FBE17F3.
  Pcg64 rng = Pcg64::from_seed(0);
  Pcg64 again = Pcg64::from_seed(0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rng.next_u64(), again.next_u64());
  EXPECT_EQ(rng.increment() & 1, 1u);
  // Draws stay below their bound on both the 32-bit and the 64-bit paths.
  for (uint64_t n :
       {uint64_t{1}, uint64_t{3}, uint64_t{1} << 32, (uint64_t{1} << 32) + 1, ~uint64_t{0}}) {
    for (int i = 0; i < 1000; ++i) EXPECT_LT(rng.below(n), n);
  }
}

TEST(Gnm, DistinctPairsAndLimits) {
  EdgeLists e = gnm_random_graph(50, 600, 9).value();
  ASSERT_EQ(e.u.size(), 600u);
  std::set<std::pair<uint64_t, uint64_t>> pairs;
  for (size_t i = 0; i < e.u.size(); ++i) {
    EXPECT_NE(e.u[i], e.v[i]);
    EXPECT_LT(std::max(e.u[i], e.v[i]), 50u);
    pairs.insert({std::min(e.u[i], e.v[i]), std::max(e.u[i], e.v[i])});
  }
  EXPECT_EQ(pairs.size(), 600u);
  // The largest n whose pair count fits 64 bits.
  EdgeLists wide = gnm_random_graph(uint64_t{1} << 32, 1000, 3).value();
  EXPECT_EQ(wide.u.size(), 1000u);
  EXPECT_EQ(*std::max_element(wide.u.begin(), wide.u.end()) >> 31, 1u);
  EXPECT_EQ(gnm_random_graph(4294967297ULL, 1, 1).error().display(),
            "n=4294967297 overflows usize arithmetic");
}

}  // namespace
}  // namespace zavmir_graph_core
