// The ReAct agent's loop as a stream of events: every model turn, every tool
// call and its result as they happen, for interfaces that show a run live.
//
//   ReactEventStream events(agent.parts_handle(), {Message::from_text(Role::kUser, "hi")}, ReactStreamMode::kTokens);
//   while (auto item = events.next()) { ... }   // an AgentEvent, or the error that ends the run
//
// The loop is the one of ReactAgent::invoke, written out without the graph
// engine: no step limit but the cap, no checkpoints, no trace events. It
// tells the same story as a graph run: the conversation of "final" is the
// one invoke returns (tool results in call order, "error: unknown tool `x`"
// for an unknown tool, at most the first 64 calls of a reply run), while
// the "tool_call_result" events come in the order the calls finish.
//
// The loop runs only inside next(): between calls nothing happens but the
// tool calls already started. A reply's calls run on at most
// max(tool_concurrency, 1) helper tasks that take them in call order, so
// calls waiting their turn hold no thread. Destroying the stream cancels the
// tool calls still running. One thread at a time uses a stream; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/agents/react.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/graph/error.hpp"

namespace tarnwick::agents {

// One event of a streamed run, its variants in their fixed order.
struct AgentEvent {
  struct IterationStart {
    std::uint32_t iteration = 0;  // the model turn that starts, from 1
  };
  struct TokenDelta {
    std::string text;  // never empty
  };
  struct LlmMessage {
    core::Message message;  // the reply as the model returned it
  };
  struct ToolCallStart {
    std::string call_id;
    std::string name;
    core::BoxedJson arguments;
  };
  struct ToolCallResult {
    std::string call_id;
    std::string name;
    std::string result;  // the content of the call's tool-result message
    bool is_error = false;
    std::uint64_t duration_ms = 0;
  };
  struct Final {
    std::uint32_t iterations = 0;
    std::vector<core::Message> messages;  // the whole conversation
  };
  struct MaxIterationsReached {
    std::uint32_t iterations = 0;
    std::vector<core::Message> messages;
  };

  std::variant<IterationStart, TokenDelta, LlmMessage, ToolCallStart, ToolCallResult, Final, MaxIterationsReached>
      value;
};

// An item of the stream: an event, or the error that ends the run (always
// GraphError::other, displayed as its text).
using AgentEventItem = std::variant<AgentEvent, graph::GraphError>;

enum class ReactStreamMode {
  kWhole,   // one invoke per turn
  kTokens,  // one streamed call per turn, its text pieces as TokenDelta events
};

class ReactEventStream {
 public:
  // A stream of the agent whose parts these are, continuing `conversation`
  // (the caller's messages; normally one user message). Starts nothing.
  ReactEventStream(std::shared_ptr<const ReactParts> parts, std::vector<core::Message> conversation,
                   ReactStreamMode mode);
  ~ReactEventStream();
  ReactEventStream(const ReactEventStream&) = delete;
  ReactEventStream& operator=(const ReactEventStream&) = delete;

  // Runs the loop to its next item and returns it; nullopt once the stream
  // has ended (after "final", "max_iterations_reached" or an error item),
  // and on every later call. Errors of the run are items, not exceptions:
  // "model error: {}", "model stream: {}", "stream chunk: {}", "model
  // stream ended without Done event", "tool join: {}". Throws
  // runtime::Cancelled when the calling thread's token is cancelled (the
  // stream is then left as it was, its tool calls cancelled with it).
  std::optional<AgentEventItem> next();

 private:
  struct ToolPhase;
  enum class Phase { kTurn, kModel, kTokens, kTools, kEnded };

  void start_turn();
  void run_model_turn();
  void read_token_stream();
  void handle_reply(core::ChatResponse reply);
  void start_tool_phase(const std::vector<core::ToolCall>& calls);
  void collect_tool_result();
  void fail(std::string text);

  std::shared_ptr<const ReactParts> parts_;
  std::vector<core::Message> conversation_;
  ReactStreamMode mode_;
  Phase phase_ = Phase::kTurn;
  std::uint32_t turns_ = 0;
  std::deque<AgentEventItem> ready_;  // events made and not yet handed out
  std::unique_ptr<core::ChatEventStream> tokens_;  // the open model stream of a token turn
  // The current tool phase: the helpers running its calls, and their results
  // by call position until the phase ends and they join the conversation in
  // call order.
  std::unique_ptr<ToolPhase> tool_phase_;
  std::vector<core::ToolCall> phase_calls_;
  std::vector<std::optional<core::Message>> phase_results_;
};

}  // namespace tarnwick::agents
