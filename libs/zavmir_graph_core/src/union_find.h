#pragma once
// Disjoint sets over node ids (union by size, path halving) and the component labelling
// every kernel shares: components numbered in the order of their smallest node id.

#include <cstdint>
#include <utility>
#include <vector>

#include "zavmir_graph_core/csr.h"

namespace zavmir_graph_core {

class UnionFind {
 public:
  explicit UnionFind(NodeId n) : parent_(n), size_(n, 1) {
    for (NodeId v = 0; v < n; ++v) parent_[v] = v;
  }

  NodeId find(NodeId v) {
    while (parent_[v] != v) {
      parent_[v] = parent_[parent_[v]];
      v = parent_[v];
    }
    return v;
  }

  void unite(NodeId a, NodeId b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }

  NodeId node_count() const { return static_cast<NodeId>(parent_.size()); }

 private:
  std::vector<NodeId> parent_;
  std::vector<NodeId> size_;
};

struct ComponentLabels {
  std::vector<NodeId> label;  // component of each node; 0 is the one holding node 0
  std::vector<NodeId> sizes;  // node count of each component
  NodeId count() const { return static_cast<NodeId>(sizes.size()); }
};

// Numbers the sets in the order of their smallest node id.
inline ComponentLabels label_components(UnionFind& sets) {
  const NodeId n = sets.node_count();
  ComponentLabels out;
  out.label.resize(n);
  std::vector<NodeId> root_label(n, kNoNode);
  for (NodeId v = 0; v < n; ++v) {
    const NodeId r = sets.find(v);
    if (root_label[r] == kNoNode) {
      root_label[r] = static_cast<NodeId>(out.sizes.size());
      out.sizes.push_back(0);
    }
    out.label[v] = root_label[r];
    ++out.sizes[root_label[r]];
  }
  return out;
}

}  // namespace zavmir_graph_core
