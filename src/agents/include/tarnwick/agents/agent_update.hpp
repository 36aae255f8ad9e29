// How the ReAct graph changes its state: the update a node produces, the
// reducer that merges it into the state, and the tool-result message.
//
// The reducer merges the JSON form of an update into the JSON form of the
// state (arrays are appended to arrays, anything else replaces) and reads
// the state back; keys other than "messages" and "iterations" change
// nothing. The agents' own updates ({"messages": [...]} with an optional
// "iterations") take a direct path with the same result, so a step costs
// what its update holds, not what the whole conversation holds.
//
// All functions are pure and may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/core/agent_state.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/graph/node.hpp"

namespace tarnwick::agents {

// The delta of one node: messages to append, and the new model-call count
// when it changes.
struct AgentUpdate {
  std::vector<core::Message> messages;
  std::optional<std::uint32_t> iterations;

  // {"messages": [...]} plus "iterations" when present, as a node's output
  // with no successors and no sends.
  graph::NodeOutput into_output() &&;
};

// Merges `update` into `state`. An update that is not an object changes
// nothing. Throws GraphError::serialization ("serialization: {}") when the
// merged value does not read as a state.
core::AgentState agent_state_reducer(core::AgentState state, const graph::Json& update);

// A tool-role message answering call `call_id` with one text part.
core::Message tool_message(std::string call_id, std::string content);

}  // namespace tarnwick::agents
