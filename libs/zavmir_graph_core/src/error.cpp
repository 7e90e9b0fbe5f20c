/*
 * Turns a GraphError into its message text: a fixed text for an empty graph, the component count
 * for a disconnected graph, and the stored text otherwise.
 */
#include "zavmir_graph_core/error.h"

#include <fmt/format.h>

namespace zavmir_graph_core {

std::string GraphError::display() const {
  switch (kind_) {
    case Kind::kEmptyGraph:
      return "graph is empty";
    case Kind::kDisconnected:
      return fmt::format("graph has {} disconnected components; expected 1", count_);
    case Kind::kInvalidNodeId:
      return "invalid node id: " + text_;
    case Kind::kInvalidArgument:
      return text_;
  }
  return text_;
}

}  // namespace zavmir_graph_core
