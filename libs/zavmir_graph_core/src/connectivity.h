#pragma once
// Connected components, connectivity and self loops of the upper-triangle multigraph.

#include <cstdint>
#include <vector>

#include "zavmir_graph_core/csr.h"
#include "zavmir_graph_core/union_find.h"

namespace zavmir_graph_core {

// Components grouped: component c holds nodes[offsets[c] .. offsets[c + 1]), ascending;
// components ordered by their smallest node id.
struct ComponentList {
  std::vector<uint64_t> offsets;
  std::vector<NodeId> nodes;
};

// Components of the upper-triangle multigraph (build_graph_from_csr's checks and messages).
GraphResult<ComponentLabels> upper_triangle_components(const Csr& csr);

GraphResult<ComponentList> connected_components(const Csr& csr);

// ValueError "Connectivity is undefined for the null graph." for n_nodes = 0.
GraphResult<bool> is_connected(const Csr& csr);

// Nodes u whose row lists u itself (once each, ascending). Rows are read only within
// indices; no other check than the indptr length.
GraphResult<std::vector<int64_t>> selfloop_nodes(const Csr& csr);

}  // namespace zavmir_graph_core
