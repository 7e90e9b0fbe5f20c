#pragma once
// Average shortest path length over the largest connected component, exact (all pairs) or
// from evenly strided sources. Unweighted, undirected.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zavmir_graph_core/csr.h"

namespace zavmir_graph_core {

// Sources at or above which the searches are spread over the thread pool.
inline constexpr uint64_t kParallelMinSources = 50;

// Sum of the distances from each source to every node it reaches (distance >= 1), and the
// number of such (source, node) pairs. Sources must be distinct.
struct DistanceTotals {
  uint64_t sum = 0;
  uint64_t count = 0;
};

// How the breadth-first searches run: `words` 64-bit words of sources per batched
// (bit-parallel) search, or 0 for one plain search per source (a distance and a queue entry
// per node); `workers` searches alive at once.
struct SearchPlan {
  int words = 0;
  size_t workers = 1;
};

// Bytes per node that one search of `words` words keeps (plain: 8; batched: three bit sets,
// a level stamp and up to three node lists).
uint64_t search_bytes_per_node(int words);

// The fastest plan for `sources` searches over `nodes` nodes on up to `workers` threads
// whose searches together keep at most `budget` bytes: the widest batch worth its source
// count that fits at least once (with as many workers as fit), otherwise plain searches on
// every worker. The budget never limits plain searches.
SearchPlan plan_searches(uint64_t nodes, size_t sources, size_t workers, uint64_t budget);

// Runs the searches of `plan`; the totals do not depend on the plan.
DistanceTotals sum_distances(const Adjacency& graph, const std::vector<NodeId>& sources,
                             const SearchPlan& plan);
// The fastest plan, memory unbounded.
DistanceTotals sum_distances(const Adjacency& graph, const std::vector<NodeId>& sources);

// validate_csr; the simple undirected graph of all entries; its largest component (ties to
// the smallest node id), relabelled 0..k-1 in ascending node order.
GraphResult<Adjacency> largest_component(const Csr& csr);

// Sum over ordered pairs of distinct nodes of their distance, divided by k(k - 1); 0.0
// when the component has at most one node.
GraphResult<double> average_shortest_path_length(const Csr& csr);

// The same mean from min(n_sources, k) sources at positions floor(i * k / s) of the
// component's ascending node ids; 0.0 when n_sources is 0 or k < 2. The searches keep at
// most one distance vector and one queue of k entries per worker thread.
GraphResult<double> average_shortest_path_length_sampled(const Csr& csr, uint64_t n_sources);

}  // namespace zavmir_graph_core
