// The two nodes of the ReAct graph and the tool-call work of the "tools" node.
//
// "model": stops the run at the cap, or calls the model with the
// conversation (the system prompt in front of the request only) and appends
// the reply; next is "tools" when the reply asks for tools, else the end.
//
// "tools": answers every tool call of the last message with one tool-result
// message per call, appended in call order, each carrying its call's id;
// next is "model", or the end once the finishing tool answered (its answer
// appended as an assistant message). A failing tool never fails the node: its error becomes
// the call's result ("error: {}").
//
// Both nodes only read their state and may run on any thread, several runs at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/agents/react.hpp"
#include "tarnwick/graph/node.hpp"

namespace tarnwick::agents {

// The most calls of one reply that are run; each call beyond gets an error
// result saying so, so that every call is still answered.
inline constexpr std::size_t kMaxToolCallsPerReply = 64;

// A model request: the conversation, with the system prompt in front when
// one is set and the conversation does not begin with a system message.
std::vector<core::Message> react_request(const ReactParts& parts, const std::vector<core::Message>& conversation);

// The result of each call past the first kMaxToolCallsPerReply of a reply.
std::string tool_call_over_limit_text();

inline constexpr std::string_view kReactTraceTarget = "tarnwick_agents::react";

graph::GraphNode<core::AgentState> react_model_node(std::shared_ptr<const ReactParts> parts);

graph::GraphNode<core::AgentState> react_tools_node(std::shared_ptr<const ReactParts> parts);

// The whole milliseconds from `start` to now, 0 when the clock went back:
// the duration a tool call's result event reports.
std::uint64_t tool_call_duration_ms(std::chrono::steady_clock::time_point start);

// The text a model reads for a tool's result: a JSON string as it is, any
// other value as its compact JSON text.
std::string tool_output_text(core::Json result);

// How one call is answered: the tool's output, "error: unknown tool
// `{name}`", "error: {the tool's error}", or for a tool that ended with
// anything but its error, "error: tool `{name}` panicked: {what}"; is_error
// for all but the first. Only a forced unwind leaves it by an exception.
struct ToolCallAnswer {
  std::string content;
  bool is_error = false;
};
ToolCallAnswer answer_tool_call(const ToolMap& tools, const std::string& name, core::Json arguments);

// Runs `calls` (at most max(concurrency, 1) at once, started in call order;
// the calling thread runs calls too) and returns one tool-result message per
// call, in call order: the tool's output, "error: unknown tool `{name}`",
// "error: {the tool's error}", or for a tool that ended with anything but
// its error, "error: tool `{name}` panicked: {what}". Never throws for a
// tool's failure. When the calling thread's token is cancelled, the calls
// still running elsewhere are cancelled and it throws Cancelled at once.
std::vector<core::Message> run_tool_calls(std::shared_ptr<const ToolMap> tools, std::vector<core::ToolCall> calls,
                                          std::size_t concurrency);

}  // namespace tarnwick::agents
