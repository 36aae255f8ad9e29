// One event of a ReAct stream as an item, shared by the stream's turns and
// its tool phase (react_stream.cpp, react_stream_tools.cpp).
#pragma once

#include <utility>
#include <variant>

#include "tarnwick/agents/react_stream.hpp"

namespace tarnwick::agents::detail {

inline AgentEventItem event_item(auto&& event) {
  return AgentEventItem(std::in_place_index<0>, AgentEvent{std::forward<decltype(event)>(event)});
}

}  // namespace tarnwick::agents::detail
