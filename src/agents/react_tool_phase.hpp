// The tool phase of a ReAct event stream, whole: shared by its start
// (react_stream_tools.cpp) and the reading of its outcomes
// (react_stream_results.cpp), which compile apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tarnwick/agents/react_stream.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::agents {
namespace detail {

// What a helper hands back for one call: the content of its tool-result message.
struct CallOutcome {
  std::size_t index = 0;  // the call's position in its reply
  std::string content;
  bool is_error = false;
  std::uint64_t duration_ms = 0;
};

}  // namespace detail

struct ReactEventStream::ToolPhase {
  ToolPhase() = default;  // the helpers' tokens are children of the reader's
  std::optional<runtime::Receiver<detail::CallOutcome>> outcomes;
  runtime::TaskSet<bool> helpers;  // dropping the set cancels the calls still running
  std::size_t pending = 0;         // calls whose outcome has not come yet
};

}  // namespace tarnwick::agents
