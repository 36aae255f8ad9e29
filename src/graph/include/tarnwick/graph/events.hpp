// The frontier entry of a superstep (NodeTask) and the progress record of a
// run (GraphEvent), which streamed runs send on a bounded channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "tarnwick/graph/node.hpp"

namespace tarnwick::graph {

// A node activation due in a superstep: a plain activation of a node by name
// (from edges, goto lists or a checkpoint's next_nodes), or a forked one made
// from a Send, which runs on the state with `override_update` merged in.
struct NodeTask {
  enum class Kind { kNormal, kForked };

  Kind kind = Kind::kNormal;
  std::string node;
  Json override_update;  // kForked only
  // kForked only: the Send's update_form. Once the frontier's checkpoint is
  // stored, `override_update` may have gone to it (null here): the task
  // then runs from the form alone.
  std::shared_ptr<const void> update_form = {};

  static NodeTask normal(std::string node) { return NodeTask{Kind::kNormal, std::move(node), nullptr}; }
  static NodeTask forked(std::string node, Json override_update, std::shared_ptr<const void> update_form = {}) {
    return NodeTask{Kind::kForked, std::move(node), std::move(override_update), std::move(update_form)};
  }
  bool is_forked() const noexcept { return kind == Kind::kForked; }
  bool operator==(const NodeTask&) const = default;
};

// The debug rendering: Normal("a") or Forked { node: "b", override_update: {...} }.
std::string to_debug_string(const NodeTask& task);

struct GraphEvent {
  struct GraphStart {
    std::string thread_id;
  };
  struct NodeStart {
    std::string node;
    std::uint64_t step = 0;
  };
  struct NodeEnd {
    std::string node;
    Json update;  // null when the node returned no update
    std::uint64_t step = 0;
  };
  struct NodeError {
    std::string node;
    std::string error;  // the display text of the node's GraphError
    std::uint64_t step = 0;
  };
  struct Interrupt {
    std::string node;
    Json payload;  // always null
    std::uint64_t step = 0;
  };
  // Reserved for events of the nodes' own; the engine sends none.
  struct Custom {
    std::string node;
    std::string name;
    Json payload;
  };
  struct GraphEnd {
    std::string thread_id;
    std::uint64_t steps = 0;  // the run's step counter at the end
  };

  std::variant<GraphStart, NodeStart, NodeEnd, NodeError, Interrupt, Custom, GraphEnd> value;

  template <class Variant>
  bool is() const noexcept {
    return std::holds_alternative<Variant>(value);
  }
  template <class Variant>
  const Variant& as() const {
    return std::get<Variant>(value);
  }
};

}  // namespace tarnwick::graph
