// TextReActAgent: the ReAct agent for chat models without native tool
// calling. The model is told in plain text which tools exist and how to ask
// for one (Thought / Action / Action Input / Final Answer); each reply is
// parsed, the named tool runs, and its output goes back as a user message
// "Observation: {}". A run ends with a final answer, a reply that does not
// parse, a tool that does not exist, or the cap on model calls.
//
//   auto agent = std::make_shared<TextReActAgent>(model, tools, TextReActConfig{});
//   TextReActResult result = agent->invoke("What is 2 + 3?");
//   TextReactEventStream events(agent, "What is 2 + 3?");   // the same run, event by event
//
// invoke reads the run's own event stream to the end, so the two ways of
// running the agent cannot disagree.
//
// A model reply is hostile input: it is only parsed (parsers/react_parser)
// and may name only the agent's own tools. A failing tool never fails a
// run: its error is the observation ("tool error: {}").
//
// Thread safety: an agent is immutable; any number of runs and streams may
// use it at once. A stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/agents/react.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::agents {

inline constexpr std::string_view kTextReactTraceTarget = "tarnwick_agents::text_react";

struct TextReActConfig {
  core::ChatOptions chat_options;            // sent with every model call (no tool schemas)
  std::optional<std::string> system_prompt;  // the first system message of every run
  std::uint32_t max_iterations = 10;         // cap on model calls in one run
  bool auto_format_instructions = true;      // add a system message teaching the format and listing the tools
};

enum class TextReActStop { kFinalAnswer, kMaxIterations, kParseError, kToolNotFound };

// "final_answer", "max_iterations", "parse_error", "tool_not_found".
std::string_view text_react_stop_name(TextReActStop stop) noexcept;

// One model reply of a run, as parsed and acted on.
struct TextReActTurn {
  struct Action {
    std::string raw_response;
    std::optional<std::string> thought;
    std::string tool;
    core::BoxedJson input;
    std::string observation;
    bool is_error = false;
  };
  struct Final {
    std::string raw_response;
    std::optional<std::string> thought;
    std::string answer;
  };
  struct ParseError {
    std::string raw_response;
    std::string error;  // the parser's error text ("parse error: ReAct parse: ...")
  };
  std::variant<Action, Final, ParseError> value;
};

struct TextReActResult {
  std::vector<TextReActTurn> trace;         // one entry per model reply
  std::optional<std::string> final_answer;  // set when the run ended with one
  std::uint32_t iterations = 0;             // model calls made
  TextReActStop stopped_reason = TextReActStop::kMaxIterations;
};

class TextReActAgent {
 public:
  // Files each tool under its schema's name. Throws core::Error
  // invalid_input for two different tools of one name (tool_map_of); the
  // same tool listed twice is one tool.
  TextReActAgent(std::shared_ptr<core::ChatModel> model, std::span<const std::shared_ptr<core::Tool>> tools,
                 TextReActConfig config);

  // Runs the loop on `user` and returns its result. Throws the model's
  // core::Error when a model call fails (the trace so far is lost).
  TextReActResult invoke(std::string user) const;

  const TextReActConfig& config() const noexcept { return config_; }
  const std::shared_ptr<core::ChatModel>& model() const noexcept { return model_; }
  const ToolMap& tools() const noexcept { return tools_; }

  // The first messages of every run: the system prompt, the format
  // instructions, then the user's message.
  std::vector<core::Message> opening(std::string user) const;
  // The names of the tools in the map's order.
  std::vector<std::string> tool_names() const;

 private:
  std::shared_ptr<core::ChatModel> model_;
  ToolMap tools_;
  TextReActConfig config_;
};

// One event of a streamed text ReAct run, its variants in their fixed order.
struct TextReActEvent {
  struct IterationStart {
    std::uint32_t iteration = 0;
  };
  struct LlmResponse {
    std::uint32_t iteration = 0;
    std::string text;
  };
  struct ParsedAction {
    std::uint32_t iteration = 0;
    std::optional<std::string> thought;
    std::string tool;
    core::BoxedJson input;
  };
  struct ParsedFinal {
    std::uint32_t iteration = 0;
    std::optional<std::string> thought;
    std::string answer;
  };
  struct ParseError {
    std::uint32_t iteration = 0;
    std::string error;
    std::string raw_response;
  };
  struct ToolStart {
    std::uint32_t iteration = 0;
    std::string tool;
    core::BoxedJson input;
  };
  struct ToolResult {
    std::uint32_t iteration = 0;
    std::string tool;
    std::string observation;
    bool is_error = false;
    std::uint64_t duration_ms = 0;
  };
  struct Final {
    std::string answer;
    std::uint32_t iterations = 0;
  };
  struct MaxIterations {
    std::uint32_t iterations = 0;
  };
  struct ToolNotFound {
    std::uint32_t iteration = 0;
    std::string tool;
    std::vector<std::string> available;
  };
  std::variant<IterationStart, LlmResponse, ParsedAction, ParsedFinal, ParseError, ToolStart, ToolResult, Final,
               MaxIterations, ToolNotFound>
      value;
};

// An item of the stream: an event, or the model's error, which ends it.
using TextReActItem = std::variant<TextReActEvent, core::Error>;

// The run of TextReActAgent::invoke, event by event: the same conversation,
// requests and endings, plus each tool call's duration. A missing tool is
// reported with the list of tool names. Runs only inside next().
class TextReactEventStream {
 public:
  TextReactEventStream(std::shared_ptr<const TextReActAgent> agent, std::string user);

  // The next item; nullopt once the stream has ended ("parse_error",
  // "final", "max_iterations", "tool_not_found" or an error item end it),
  // and on every later call. Throws runtime::Cancelled for a cancelled
  // calling thread.
  std::optional<TextReActItem> next();

 private:
  // A known tool whose start was announced; it runs on the next poll.
  struct PendingTool {
    std::string tool;
    core::BoxedJson input;
  };

  void start_turn();
  void call_model();
  void run_pending_tool();

  std::shared_ptr<const TextReActAgent> agent_;
  std::string user_;
  std::vector<core::Message> conversation_;
  std::uint32_t turns_ = 0;
  bool is_started_ = false;
  bool is_ended_ = false;
  bool is_model_due_ = false;  // a turn's start was announced; its model call runs on the next poll
  std::optional<PendingTool> pending_tool_;
  std::deque<TextReActItem> ready_;
};

}  // namespace tarnwick::agents
