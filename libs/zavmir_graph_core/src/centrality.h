#pragma once
// Brandes' betweenness centrality (unweighted, endpoints excluded) over the upper-triangle
// multigraph: parallel edges are separate shortest paths, self loops play no part.

#include <vector>

#include "zavmir_graph_core/csr.h"

namespace zavmir_graph_core {

// Sources at least this many per chunk before the work is spread over the thread pool.
inline constexpr NodeId kMinSourcesPerChunk = 50;

// Centrality of every node in node-id order, rescaled: by 1 / ((n - 1)(n - 2)) when
// normalized and n > 2, unchanged when normalized and n <= 2, by 0.5 otherwise.
// Deterministic: chunks of sources are fixed by n alone and summed in a fixed tree order.
std::vector<double> betweenness_centrality(const Adjacency& graph, bool normalized);

// build_graph_from_csr and betweenness_centrality.
GraphResult<std::vector<double>> betweenness_centrality(const Csr& csr, bool normalized);

}  // namespace zavmir_graph_core
