/*
 * Finds the components of the upper-triangle multigraph by uniting the endpoints of every edge in
 * a union-find, then groups or counts the resulting sets; the self-loop scan reads the rows
 * directly instead.
 */
#include "zavmir_graph_core/connectivity.h"

#include <algorithm>

namespace zavmir_graph_core {

GraphResult<ComponentLabels> upper_triangle_components(const Csr& csr) {
  ZV_TRY(check_indptr_length(csr));
  UnionFind sets(static_cast<NodeId>(csr.n_nodes));
  ZV_TRY(walk_upper_triangle(csr, [&](NodeId h, NodeId v) { sets.unite(h, v); }));
  return label_components(sets);
}

GraphResult<ComponentList> connected_components(const Csr& csr) {
  ComponentLabels labels = ZV_TRY(upper_triangle_components(csr));
  ComponentList out;
  out.offsets.assign(static_cast<size_t>(labels.count()) + 1, 0);
  // Offsets are prefix sums of the component sizes, so sizes {2, 3} give offsets {0, 2, 5}.
  for (NodeId c = 0; c < labels.count(); ++c) out.offsets[c + 1] = out.offsets[c] + labels.sizes[c];
  // Counting sort by label; walking nodes ascending keeps each component sorted.
  out.nodes.resize(labels.label.size());
  std::vector<uint64_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
  for (NodeId v = 0; v < labels.label.size(); ++v) out.nodes[cursor[labels.label[v]]++] = v;
  return out;
}

GraphResult<bool> is_connected(const Csr& csr) {
  // This runs before any CSR check, so a zero node count reports the null-graph error even when
  // indptr is malformed.
  if (csr.n_nodes == 0) {
    return support::err(
        GraphError::invalid_argument("Connectivity is undefined for the null graph."));
  }
  ComponentLabels labels = ZV_TRY(upper_triangle_components(csr));
  return labels.count() == 1;
}

GraphResult<std::vector<int64_t>> selfloop_nodes(const Csr& csr) {
  ZV_TRY(check_indptr_length(csr));
  const auto len = static_cast<int64_t>(csr.indices.size());
  std::vector<int64_t> out;
  for (int64_t u = 0; u < csr.n_nodes; ++u) {
    // Clamping keeps every read inside indices even for bad row pointers, and the break reports
    // each node once however often its row lists it.
    const int64_t start = std::clamp<int64_t>(csr.indptr[u], 0, len);
    const int64_t end = std::clamp<int64_t>(csr.indptr[u + 1], 0, len);
    for (int64_t k = start; k < end; ++k) {
      if (csr.indices[k] == u) {
        out.push_back(u);
        break;
      }
    }
  }
  return out;
}

}  // namespace zavmir_graph_core
