// The text ReAct agent: its setup, and invoke, which reads the agent's own
// event stream (text_react_stream.cpp) to its end, so the two tell the same story.
#include "tarnwick/agents/text_react.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "tarnwick/parsers/react_parser.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::agents {

namespace {

using core::Message;
using core::Role;

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one. The last return covers values outside the enumeration.
std::string_view text_react_stop_name(TextReActStop stop) noexcept {
  switch (stop) {
    case TextReActStop::kFinalAnswer:
      return "final_answer";
    case TextReActStop::kMaxIterations:
      return "max_iterations";
    case TextReActStop::kParseError:
      return "parse_error";
    case TextReActStop::kToolNotFound:
      return "tool_not_found";
  }
  return "max_iterations";
}

TextReActAgent::TextReActAgent(std::shared_ptr<core::ChatModel> model,
                               std::span<const std::shared_ptr<core::Tool>> tools, TextReActConfig config)
    : model_(std::move(model)), tools_(tool_map_of(tools)), config_(std::move(config)) {}

// The order is system prompt, format instructions, user text. With both options on, the
// conversation opens with two system messages; with both off, it holds the user text alone.
std::vector<Message> TextReActAgent::opening(std::string user) const {
  std::vector<Message> messages;
  if (config_.system_prompt) messages.push_back(Message::from_text(Role::kSystem, *config_.system_prompt));
  if (config_.auto_format_instructions) {
    // Each line reads "name: description" and takes the name from the schema, while call_model
    // looks a tool up by its map key. The two must agree, or the model is told a name that cannot
    // be found.
    std::vector<std::string> lines;
    for (const auto& [name, tool] : tools_) {
      const core::ToolSchema schema = tool->schema();
      lines.push_back(fmt::format("{}: {}", schema.name, schema.description));
    }
    messages.push_back(Message::from_text(Role::kSystem, parsers::react_format_instructions_text(lines)));
  }
  messages.push_back(Message::from_text(Role::kUser, std::move(user)));
  return messages;
}

std::vector<std::string> TextReActAgent::tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& entry : tools_) names.push_back(entry.first);
  return names;
}


// Folds the events into one result. A reply's text and its parsed action are held in locals until
// the event that settles the turn (parse error, final answer, tool result or missing tool) turns
// them into a trace entry. The shared_ptr made from `this` has no owner, so it neither counts nor
// deletes the agent.
TextReActResult TextReActAgent::invoke(std::string user) const {
  // The run is the stream's, read to its end: both tell the same story.
  // The agent is borrowed for the call, which outlives the stream.
  TextReactEventStream events(std::shared_ptr<const TextReActAgent>(std::shared_ptr<const TextReActAgent>(), this),
                              std::move(user));
  TextReActResult result;
  std::string raw_response;
  // Refilled by ParsedAction before each ToolResult or ToolNotFound, which is why those branches
  // may move its parts out.
  TextReActEvent::ParsedAction action;
  while (std::optional<TextReActItem> item = events.next()) {
    // A model failure leaves as an exception, so the trace gathered so far is dropped with
    // `result`.
    if (auto* error = std::get_if<core::Error>(&*item)) throw std::move(*error);
    auto& event = std::get<TextReActEvent>(*item).value;
    if (auto* start = std::get_if<TextReActEvent::IterationStart>(&event)) {
      TARNWICK_DEBUG(kTextReactTraceTarget, "text_react", {"iter", start->iteration});
      result.iterations = start->iteration;
    } else if (auto* response = std::get_if<TextReActEvent::LlmResponse>(&event)) {
      raw_response = std::move(response->text);
    } else if (auto* parsed = std::get_if<TextReActEvent::ParsedAction>(&event)) {
      action = std::move(*parsed);
    } else if (auto* failure = std::get_if<TextReActEvent::ParseError>(&event)) {
      result.trace.push_back({TextReActTurn::ParseError{std::move(raw_response), std::move(failure->error)}});
      result.stopped_reason = TextReActStop::kParseError;
    } else if (auto* final_answer = std::get_if<TextReActEvent::ParsedFinal>(&event)) {
      // The answer is copied into the trace first and moved into the result after; swapping the
      // two would leave the trace with a moved-from string.
      result.trace.push_back({TextReActTurn::Final{std::move(raw_response), std::move(final_answer->thought),
                                                   final_answer->answer}});
      result.final_answer = std::move(final_answer->answer);
      result.stopped_reason = TextReActStop::kFinalAnswer;
    } else if (auto* observed = std::get_if<TextReActEvent::ToolResult>(&event)) {
      result.trace.push_back({TextReActTurn::Action{std::move(raw_response), std::move(action.thought),
                                                    std::move(action.tool), std::move(action.input),
                                                    std::move(observed->observation), observed->is_error}});
    } else if (auto* missing = std::get_if<TextReActEvent::ToolNotFound>(&event)) {
      // The event carries only the names, so the observation is worded here, for instance "tool
      // `x` not found. Available: a, b", and recorded as an error.
      std::string observation = fmt::format("tool `{}` not found. Available: {}", missing->tool,
                                            fmt::join(missing->available, ", "));
      result.trace.push_back({TextReActTurn::Action{std::move(raw_response), std::move(action.thought),
                                                    std::move(action.tool), std::move(action.input),
                                                    std::move(observation), true}});
      result.stopped_reason = TextReActStop::kToolNotFound;
    } else if (auto* capped = std::get_if<TextReActEvent::MaxIterations>(&event)) {
      // The cap equals the number of turns started: with a cap of 3, three IterationStart events
      // come first and then this one. A cap of 0 gives 0 iterations and an empty trace.
      result.iterations = capped->iterations;
      result.stopped_reason = TextReActStop::kMaxIterations;
    }
  }
  // ToolStart and Final match no branch above: the first adds nothing to the trace, and the second
  // repeats the answer ParsedFinal already gave.
  return result;
}

}  // namespace tarnwick::agents
