#pragma once
// GraphError: the error value of every graph kernel. The binding turns it into the Python
// exception of its kind, with display() as the message.

#include <cstdint>
#include <string>

#include "support/result.h"

namespace zavmir_graph_core {

class GraphError {
 public:
  enum class Kind {
    kEmptyGraph,       // RuntimeError "graph is empty"
    kDisconnected,     // RuntimeError "graph has {count} disconnected components; expected 1"
    kInvalidNodeId,    // ValueError "invalid node id: {detail}" (every CSR validation failure)
    kInvalidArgument,  // ValueError with its own text (length check of betweenness, G(n, m))
  };

  static GraphError empty_graph() { return GraphError(Kind::kEmptyGraph, {}, 0); }
  static GraphError disconnected(uint64_t count) {
    return GraphError(Kind::kDisconnected, {}, count);
  }
  static GraphError invalid_node_id(std::string detail) {
    return GraphError(Kind::kInvalidNodeId, std::move(detail), 0);
  }
  static GraphError invalid_argument(std::string message) {
    return GraphError(Kind::kInvalidArgument, std::move(message), 0);
  }

  Kind kind() const { return kind_; }
  // True when the Python exception is ValueError (otherwise RuntimeError).
  bool is_value_error() const {
    return kind_ == Kind::kInvalidNodeId || kind_ == Kind::kInvalidArgument;
  }
  std::string display() const;

 private:
  GraphError(Kind kind, std::string text, uint64_t count)
      : kind_(kind), text_(std::move(text)), count_(count) {}

  Kind kind_;
  std::string text_;
  uint64_t count_;
};

template <class T>
using GraphResult = support::Result<T, GraphError>;

}  // namespace zavmir_graph_core
