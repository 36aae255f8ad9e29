#include "tarnwick/agents/agent_update.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/json_state.hpp"

namespace tarnwick::agents {

namespace {

using graph::Json;

// Whether `update` is one of the agents' own shapes: an object whose
// "messages" (when present) is an array and whose "iterations" (when
// present) is a count in range. Other keys are allowed: they change nothing.
bool is_plain_update(const Json& update) {
  for (const auto& [key, value] : update.items()) {
    if (key == "messages" && !value.is_array()) return false;
    if (key == "iterations" &&
        (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())) {
      return false;
    }
  }
  return true;
}

// The general rule: merge the JSON forms, read the state back.
core::AgentState merge_as_json(const core::AgentState& state, const Json& update) {
  return core::AgentState::from_value(graph::json_state_reducer(state.to_value(), update));
}

}  // namespace

graph::NodeOutput AgentUpdate::into_output() && {
  Json update = Json::object();
  try {
    Json& list = update["messages"] = Json::array();
    for (const core::Message& message : messages) list.push_back(message.to_value());
    if (iterations) update["iterations"] = std::uint64_t{*iterations};
  } catch (const std::exception&) {
    update = nullptr;  // no JSON form: no change, as the reducer reads null
  }
  return graph::NodeOutput::with_update(std::move(update));
}

core::AgentState agent_state_reducer(core::AgentState state, const Json& update) {
  if (!update.is_object()) return state;
  try {
    if (!is_plain_update(update)) return merge_as_json(state, update);
    // Messages are read before anything changes, so a failure leaves no
    // half-merged state behind (the caller gets only the error).
    std::vector<core::Message> appended;
    if (auto found = update.find("messages"); found != update.end()) {
      appended.reserve(found->size());
      for (const Json& element : *found) appended.push_back(core::Message::from_value(element));
    }
    if (auto found = update.find("iterations"); found != update.end()) {
      state.iterations = static_cast<std::uint32_t>(found->get<std::uint64_t>());
    }
    state.messages.insert(state.messages.end(), std::make_move_iterator(appended.begin()),
                          std::make_move_iterator(appended.end()));
    return state;
  } catch (const core::JsonError& error) {
    throw graph::GraphError::serialization(error.what());
  }
}

core::Message tool_message(std::string call_id, std::string content) {
  core::Message message = core::Message::from_text(core::Role::kTool, std::move(content));
  message.tool_call_id = std::move(call_id);
  return message;
}

}  // namespace tarnwick::agents
