#pragma once
// The CSR input shared by the kernels (owned copies of the caller's arrays), its checks,
// and the compact adjacency the searches run on.
//
// Node ids inside the kernels are 32-bit; graphs with more than kMaxNodes nodes are
// rejected (their indptr alone would take 32 GiB).

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zavmir_graph_core/error.h"

namespace zavmir_graph_core {

using NodeId = uint32_t;
inline constexpr int64_t kMaxNodes = 0xFFFFFFFE;  // UINT32_MAX stays free as "no node"
inline constexpr NodeId kNoNode = 0xFFFFFFFF;

struct Csr {
  std::vector<int64_t> indptr;   // row pointers into indices
  std::vector<int64_t> indices;  // neighbour node ids
  int64_t n_nodes = 0;
};

// Undirected adjacency: the neighbours of v are targets[offsets[v] .. offsets[v + 1]).
struct Adjacency {
  NodeId n = 0;
  std::vector<uint64_t> offsets;  // n + 1 entries
  std::vector<NodeId> targets;

  std::span<const NodeId> neighbours(NodeId v) const {
    return {targets.data() + offsets[v], targets.data() + offsets[v + 1]};
  }
};

// Full check used by clustering and shortest paths: indptr length, monotonic rows inside
// indices, every entry a node id. After success every row lies within indices.
GraphResult<void> validate_csr(const Csr& csr);

// "indptr length {len} != n_nodes + 1 ({n_nodes + 1})", the length check of the graph
// builder and of selfloop_edges; also rejects node counts beyond kMaxNodes.
GraphResult<void> check_indptr_length(const Csr& csr);

// First position row [start, end) would read outside indices (length len), if any. A
// negative or past-the-end row pointer is reported even when its row reads nothing.
inline std::optional<int64_t> row_out_of_bounds(int64_t start, int64_t end, int64_t len) {
  if (start < 0 || start > len) return start;
  if (end < 0) return end;
  if (end > len) return len;
  return std::nullopt;
}

// Walks the rows in order and calls add_edge(h, v) for every entry v >= h of row h: the
// multigraph of the upper triangle (diagonal included; repeated entries are parallel
// edges). Entries below the diagonal are checked and skipped. Requires check_indptr_length.
template <class AddEdge>
GraphResult<void> walk_upper_triangle(const Csr& csr, AddEdge&& add_edge) {
  const int64_t n = csr.n_nodes;
  const int64_t len = static_cast<int64_t>(csr.indices.size());
  const int64_t* indptr = csr.indptr.data();
  const int64_t* indices = csr.indices.data();
  for (int64_t h = 0; h < n; ++h) {
    const int64_t start = indptr[h];
    const int64_t end = indptr[h + 1];
    if (auto bad = row_out_of_bounds(start, end, len)) {
      return support::err(
          GraphError::invalid_node_id(fmt::format("indices[{}] out of range", *bad)));
    }
    for (int64_t k = start; k < end; ++k) {
      const int64_t v = indices[k];
      if (v < h) {
        if (v < 0) {
          return support::err(
              GraphError::invalid_node_id(fmt::format("indices[{}] = {} is negative", k, v)));
        }
        continue;
      }
      if (v >= n) {
        return support::err(
            GraphError::invalid_node_id(fmt::format("indices[{}] = {} >= n_nodes ({})", k, v, n)));
      }
      add_edge(static_cast<NodeId>(h), static_cast<NodeId>(v));
    }
  }
  return {};
}

// The multigraph of the upper triangle as a symmetric adjacency for searches: each edge
// (h, v) with v != h is listed in both rows, parallel edges as repeated entries, self
// loops dropped (no shortest path uses them).
GraphResult<Adjacency> build_graph_from_csr(const Csr& csr);

// The simple undirected graph with an edge for every entry (i, indices[j]) of a validated
// CSR, restricted to the nodes with keep[v] != kNoNode and relabelled to keep[v]
// (relabelling must preserve order). Rows sorted, no duplicates, no self loops.
Adjacency build_simple_subgraph(const Csr& csr, const std::vector<NodeId>& keep, NodeId k);

}  // namespace zavmir_graph_core
