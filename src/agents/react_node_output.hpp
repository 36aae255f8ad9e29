// The output of a ReAct node that ends the run and changes nothing, shared by
// the model node and the tools node (react_nodes.cpp, react_tools_node.cpp).
#pragma once

#include <string>

#include "tarnwick/graph/node.hpp"

namespace tarnwick::agents::detail {

inline graph::NodeOutput end_unchanged() {
  graph::NodeOutput output = graph::NodeOutput::with_update(graph::Json::object());
  output.add_goto(std::string(graph::kEnd));
  return output;
}

}  // namespace tarnwick::agents::detail
