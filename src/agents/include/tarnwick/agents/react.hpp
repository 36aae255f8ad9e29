// ReactAgent: the tool-calling agent. It alternates one model call and the
// tool calls that call requested until the model answers without asking for
// tools, or until its cap on model calls is reached. It runs as a graph of
// two nodes, "model" and "tools" (react_nodes.hpp), over core::AgentState.
//
//   auto agent = std::make_shared<ReactAgent>(model, tools, ReactAgentConfig{.max_iterations = 5});
//   core::AgentState done = agent->invoke("What is 2 + 3?");
//
// A run ends normally when the model answers without tool calls (its answer
// is the last message), when a configured finishing tool answers, or at the
// cap (the last messages are the tool results of the last reply). The graph's step limit is large enough for the cap to
// end every run first: max(25, 2 * max_iterations + 2) supersteps.
//
// Thread safety: an agent is immutable after construction; any number of
// runs may use it at once, each with its own state. Tools are shared by the
// runs and must allow concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/core/agent_state.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::graph {
template <class S>
class CompiledGraph;
}

namespace tarnwick::agents {

class ReactEventStream;

struct ReactAgentConfig {
  std::optional<std::string> system_prompt;  // put before every request that has no system message first
  std::uint32_t max_iterations = 10;         // cap on model calls in one run; 0: none at all
  core::ChatOptions chat_options;            // sent with every model call; its tool list is replaced
  std::size_t tool_concurrency = 16;         // tool calls of one reply run at once; 0 counts as 1
  // A tool whose answer ends the run: once a reply's call of it returns an
  // object with a string "answer", the run ends after that reply's tool
  // results, with the answer as its last (assistant) message. None: only an
  // answer without tool calls or the cap ends a run.
  std::optional<std::string> finish_tool;
};

// The agent's tools by the name of their schema.
using ToolMap = core::ToolMap;

// The tools by name. Throws core::Error::invalid_input when two different
// tool objects share a name (one would silently shadow the other); the same
// object listed twice is one tool.
ToolMap tool_map_of(std::span<const std::shared_ptr<core::Tool>> tools);

// The text of the last assistant message of `state` that asks for no tools:
// a finished run's answer; empty when there is none (a run stopped at its cap).
std::string final_answer_text(const core::AgentState& state);

// The graph's step limit for a cap on model calls.
std::uint64_t react_recursion_limit(std::uint32_t max_iterations) noexcept;

// What the agent and both of its nodes read, held once: the agent's only
// references to its model and tools.
struct ReactParts {
  std::shared_ptr<core::ChatModel> model;
  ToolMap tools;
  core::ChatOptions chat_options;  // the configured options with the tools' schemas as their tool list
  std::optional<std::string> system_prompt;
  std::uint32_t max_iterations = 0;
  std::size_t tool_concurrency = 1;
  std::optional<std::string> finish_tool;
};

class ReactAgent {
 public:
  // Builds the tool map and the schema list (every tool's schema in the
  // given order, duplicates included) and compiles the graph. Throws
  // core::Error::invalid_input for two different tools of one name (see
  // tool_map_of) and GraphError for a graph that does not compile.
  ReactAgent(std::shared_ptr<core::ChatModel> model, std::span<const std::shared_ptr<core::Tool>> tools,
             ReactAgentConfig config);

  // Runs the agent on a conversation of one user message holding `user` and
  // returns the final state. Throws GraphError: "model error: {}" for a
  // failed model call, the engine's own failures (a cancelled run among
  // them). A tool's failure never fails the run: it becomes the call's
  // result. The run's checkpoints end with it.
  core::AgentState invoke(std::string user) const;

  // The same loop as a stream of events continuing `conversation`, one
  // invoke per model turn, or one streamed call per turn with its text
  // pieces as events (react_stream.hpp). Nothing runs until it is polled.
  std::unique_ptr<ReactEventStream> stream(std::vector<core::Message> conversation) const;
  std::unique_ptr<ReactEventStream> stream_tokens(std::vector<core::Message> conversation) const;

  const ReactParts& parts() const noexcept { return *parts_; }
  const std::shared_ptr<core::ChatModel>& model() const noexcept { return parts_->model; }
  const ToolMap& tools() const noexcept { return parts_->tools; }
  const core::ChatOptions& chat_options() const noexcept { return parts_->chat_options; }
  const std::shared_ptr<const graph::CompiledGraph<core::AgentState>>& graph() const noexcept { return graph_; }

 private:
  std::shared_ptr<const ReactParts> parts_;
  std::shared_ptr<const graph::CompiledGraph<core::AgentState>> graph_;
};

}  // namespace tarnwick::agents
