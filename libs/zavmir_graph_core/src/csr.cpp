/*
 * Checks the caller's CSR arrays and builds the adjacency forms the searches run on. validate_csr
 * is the full check, while check_indptr_length is only the length and size check that
 * walk_upper_triangle needs. build_graph_from_csr counts degrees in one walk and fills rows in a
 * second. build_simple_subgraph goes through a transposed copy and a per-row merge.
 */
#include "zavmir_graph_core/csr.h"

#include <algorithm>

#include "support/fault.h"

namespace zavmir_graph_core {

namespace {

GraphError invalid(std::string detail) { return GraphError::invalid_node_id(std::move(detail)); }

// n_nodes + 1 for messages, without overflow at the largest n_nodes.
uint64_t plus_one(int64_t n) { return static_cast<uint64_t>(n) + 1; }

}  // namespace

GraphResult<void> validate_csr(const Csr& csr) {
  const int64_t n = csr.n_nodes;
  const auto indptr_len = static_cast<int64_t>(csr.indptr.size());
  const auto indices_len = static_cast<int64_t>(csr.indices.size());
  // This comes first because it guarantees that indptr[n] exists for the tail check below.
  if (indptr_len - 1 != n) {
    return support::err(
        invalid(fmt::format("indptr length {} != n_nodes + 1 = {}", indptr_len, plus_one(n))));
  }
  if (n > kMaxNodes) {
    return support::err(invalid(fmt::format("n_nodes {} exceeds the supported {}", n, kMaxNodes)));
  }
  // previous starts at 0, so a negative first pointer is rejected too; together with the tail
  // check, this places every row within indices.
  int64_t previous = 0;
  for (int64_t i = 0; i < indptr_len; ++i) {
    const int64_t value = csr.indptr[i];
    if (value < previous) {
      return support::err(
          invalid(fmt::format("indptr not monotonic at {}: {} < {}", i, value, previous)));
    }
    previous = value;
  }
  if (csr.indptr[n] != indices_len) {
    return support::err(
        invalid(fmt::format("indptr tail {} != indices length {}", csr.indptr[n], indices_len)));
  }
  for (int64_t j = 0; j < indices_len; ++j) {
    const int64_t value = csr.indices[j];
    if (value < 0 || value >= n) {
      return support::err(
          invalid(fmt::format("indices[{}] = {} out of range [0, {})", j, value, n)));
    }
  }
  return {};
}

GraphResult<void> check_indptr_length(const Csr& csr) {
  const auto indptr_len = static_cast<int64_t>(csr.indptr.size());
  if (indptr_len - 1 != csr.n_nodes) {
    return support::err(invalid(
        fmt::format("indptr length {} != n_nodes + 1 ({})", indptr_len, plus_one(csr.n_nodes))));
  }
  if (csr.n_nodes > kMaxNodes) {
    return support::err(
        invalid(fmt::format("n_nodes {} exceeds the supported {}", csr.n_nodes, kMaxNodes)));
  }
  return {};
}

GraphResult<Adjacency> build_graph_from_csr(const Csr& csr) {
  ZV_TRY(check_indptr_length(csr));
  Adjacency g;
  g.n = static_cast<NodeId>(csr.n_nodes);
  g.offsets.assign(static_cast<size_t>(g.n) + 1, 0);
  // Degrees first (this pass also checks every entry), then the fill cannot fail.
  ZV_TRY(walk_upper_triangle(csr, [&](NodeId h, NodeId v) {
    // Self loops take no slot, and offsets[v + 1] collects the degree of v until the prefix sum
    // below.
    if (h == v) return;
    ++g.offsets[h + 1];
    ++g.offsets[v + 1];
  }));
  // Example: edges (0, 1), (0, 1), (1, 2) in that order give counts {0, 2, 3, 1} and offsets {0,
  // 2, 5, 6}, so node 1 lists 0, 0, 2.
  for (NodeId v = 0; v < g.n; ++v) g.offsets[v + 1] += g.offsets[v];
  g.targets.resize(g.offsets[g.n]);
  std::vector<uint64_t> cursor(g.offsets.begin(), g.offsets.end() - 1);
  auto filled = walk_upper_triangle(csr, [&](NodeId h, NodeId v) {
    if (h == v) return;
    g.targets[cursor[h]++] = v;
    g.targets[cursor[v]++] = h;
  });
  // The second walk visits the same entries as the first, which passed, so a failure here means a
  // broken invariant.
  support::require(filled.ok(), "graph fill failed after its checks passed");
  return g;
}

Adjacency build_simple_subgraph(const Csr& csr, const std::vector<NodeId>& keep, NodeId k) {
  const int64_t n = csr.n_nodes;
  const int64_t* indptr = csr.indptr.data();
  const int64_t* indices = csr.indices.data();

  // Transposed rows by counting sort; walking sources ascending leaves each row sorted.
  std::vector<uint64_t> toffsets(static_cast<size_t>(k) + 1, 0);
  for (int64_t i = 0; i < n; ++i) {
    if (keep[i] == kNoNode) continue;
    for (int64_t j = indptr[i]; j < indptr[i + 1]; ++j) {
      const auto w = static_cast<NodeId>(indices[j]);
      // keep must have n_nodes entries, and indices are not range-checked here, hence the
      // validated CSR; self loops and entries to dropped nodes are skipped alike in all three
      // passes.
      if (w != i && keep[w] != kNoNode) ++toffsets[keep[w] + 1];
    }
  }
  for (NodeId a = 0; a < k; ++a) toffsets[a + 1] += toffsets[a];
  std::vector<NodeId> ttargets(toffsets[k]);
  {
    std::vector<uint64_t> cursor(toffsets.begin(), toffsets.end() - 1);
    for (int64_t i = 0; i < n; ++i) {
      if (keep[i] == kNoNode) continue;
      for (int64_t j = indptr[i]; j < indptr[i + 1]; ++j) {
        const auto w = static_cast<NodeId>(indices[j]);
        if (w != i && keep[w] != kNoNode) ttargets[cursor[keep[w]]++] = keep[i];
      }
    }
  }

  // Each row: the forward entries (sorted if the caller's row was not) merged with the
  // transposed row, duplicates and self loops removed.
  Adjacency g;
  g.n = k;
  g.offsets.assign(static_cast<size_t>(k) + 1, 0);
  // The forward rows hold exactly as many entries as the transposed ones, so twice ttargets.size()
  // bounds the output and the vector never reallocates.
  g.targets.reserve(ttargets.size() * 2);
  std::vector<NodeId> forward;
  for (int64_t i = 0; i < n; ++i) {
    const NodeId a = keep[i];
    if (a == kNoNode) continue;
    forward.clear();
    bool sorted = true;
    for (int64_t j = indptr[i]; j < indptr[i + 1]; ++j) {
      const auto w = static_cast<NodeId>(indices[j]);
      if (w == i || keep[w] == kNoNode) continue;
      if (!forward.empty() && keep[w] < forward.back()) sorted = false;
      forward.push_back(keep[w]);
    }
    // The transposed row is already ascending, since sources are walked in order and relabelling
    // keeps order; a forward row is sorted only when needed.
    if (!sorted) std::sort(forward.begin(), forward.end());
    const NodeId* t = ttargets.data() + toffsets[a];
    const NodeId* t_end = ttargets.data() + toffsets[a + 1];
    const NodeId* f = forward.data();
    const NodeId* f_end = f + forward.size();
    // Both inputs are ascending, so duplicates are adjacent and emit drops them by comparing with
    // the last output; kNoNode is never a label, so a row's first value always passes. Example:
    // forward {0, 2, 2} and transposed {2} give 0, 2.
    NodeId last = kNoNode;
    auto emit = [&](NodeId w) {
      if (w != last) g.targets.push_back(w);
      last = w;
    };
    while (f != f_end && t != t_end) emit(*f <= *t ? *f++ : *t++);
    while (f != f_end) emit(*f++);
    while (t != t_end) emit(*t++);
    g.offsets[a + 1] = g.targets.size();
  }
  return g;
}

}  // namespace zavmir_graph_core
