// What every class and function of `tarnwick.agents` shares: reading a list
// of tool objects, and the agents' dict forms of messages and final states.
//
// REQUIRES: the interpreter lock for everything here.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "binding/object.hpp"
#include "bridge.hpp"
#include "hidden_references.hpp"
#include "tarnwick/core/agent_state.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/tool.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py::agents {

// The tool concurrency every agent built from Python uses.
inline constexpr std::size_t kToolConcurrency = 16;

// Runs `run` on this thread, where the engine runs the agent's loop and its
// tool calls, unless an event loop runs here: an async tool's asyncio.run
// would then fail, so the run goes to a runtime worker and this thread waits.
template <class Run>
auto run_agent(Run run) {
  if (!has_running_event_loop()) return block_on(run);
  return block_on([&run] { return runtime::spawn(std::move(run)).get(); });
}

// The failure texts of the tool-list reader: each caller passes its own.
inline constexpr const char kGeneralToolsText[] =
    "tools must be FunctionTool, BraveSearchTool, TavilySearchTool, TavilyExtractTool, DuckDuckGoSearchTool, "
    "CalculatorTool, HttpRequestTool, ReadFileTool, WriteFileTool, ListDirectoryTool, ShellTool, SqliteQueryTool, "
    "WhisperTranscribeTool, DalleImageTool, TtsAudioTool, CachedTool, PythonReplTool, WebhookTool, or McpTool";
inline constexpr const char kReactAgentToolsText[] =
    "tools must be FunctionTool, BraveSearchTool, TavilySearchTool, TavilyExtractTool, DuckDuckGoSearchTool, "
    "CalculatorTool, HttpRequestTool, ReadFileTool, WriteFileTool, ListDirectoryTool, ShellTool, SqliteQueryTool, "
    "WhisperTranscribeTool, DalleImageTool, TtsAudioTool, CachedTool, PythonReplTool, WebhookTool, PlanningTool, "
    "VirtualFilesystemTool, or McpTool";

// The tools of a list, in order (an object listed twice gives two handles
// to one tool), each element's object kept in `sources` with the native it
// handed over, once per distinct native (the agent holds each tool once).
// The length is read before each step. Raises ValueError `failure_text` at
// the first element that is no tool object.
std::vector<std::shared_ptr<core::Tool>> extract_tool_list(const List& list, const char* failure_text,
                                                           SourceObjects& sources);

// {"role", "content", "tool_calls" (when there are calls: "id", "name" and
// "arguments" as compact JSON text), "tool_call_id" (when set)}.
Object message_to_dict(const core::Message& message);

// {"iterations": int, "messages": [message dicts]}.
Object agent_result_to_dict(const core::AgentState& state);

}  // namespace tarnwick::py::agents
