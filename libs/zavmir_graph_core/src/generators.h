#pragma once
// Erdős–Rényi G(n, m): m distinct undirected edges drawn uniformly, reproducible by seed.

#include <cstdint>
#include <vector>

#include "zavmir_graph_core/error.h"

namespace zavmir_graph_core {

struct EdgeLists {
  std::vector<uint64_t> u;
  std::vector<uint64_t> v;
};

// n = 0, n(n - 1) beyond 64 bits and m > n(n - 1)/2 are errors with their own text. m = 0
// gives no edges, m = n(n - 1)/2 the complete graph in lexicographic order; otherwise pairs
// (u, v) are drawn with Pcg64::from_seed(seed), u then v, dropping loops and repeats of an
// unordered pair, and kept in the order drawn.
GraphResult<EdgeLists> gnm_random_graph(uint64_t n, uint64_t m, uint64_t seed);

}  // namespace zavmir_graph_core
