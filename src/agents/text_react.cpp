#include "tarnwick/agents/text_react.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cxxabi.h>
#include <utility>

#include "tarnwick/agents/react_nodes.hpp"
#include "tarnwick/parsers/react_parser.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::agents {

namespace {

using core::Message;
using core::Role;

TextReActItem event_item(auto&& event) {
  return TextReActItem(std::in_place_index<0>, TextReActEvent{std::forward<decltype(event)>(event)});
}

struct Observation {
  std::string text;
  bool is_error = false;
};

Observation observe(core::Tool& tool, const std::string& name, core::Json input) {
  try {
    return {tool_output_text(tool.run(std::move(input))), false};
  } catch (const core::Error& error) {
    return {fmt::format("tool error: {}", error.what()), true};
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A tool that broke its contract is observed like one that failed.
    return {fmt::format("tool error: tool `{}` panicked: {}", name,
                        core::describe_exception(std::current_exception())),
            true};
  }
}

std::uint64_t whole_milliseconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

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
    : model_(std::move(model)), config_(std::move(config)) {
  for (const std::shared_ptr<core::Tool>& tool : tools) tools_.insert_or_assign(tool->name(), tool);
  for (const std::shared_ptr<core::Tool>& tool : tools) {
    const bool is_filed = tools_.find(tool->name())->second == tool;
    if (!is_filed && std::find(replaced_.begin(), replaced_.end(), tool) == replaced_.end()) replaced_.push_back(tool);
  }
}

std::vector<Message> TextReActAgent::opening(std::string user) const {
  std::vector<Message> messages;
  if (config_.system_prompt) messages.push_back(Message::from_text(Role::kSystem, *config_.system_prompt));
  if (config_.auto_format_instructions) {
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

TextReActResult TextReActAgent::invoke(std::string user) const {
  // The run is the stream's, read to its end: both tell the same story.
  // The agent is borrowed for the call, which outlives the stream.
  TextReactEventStream events(std::shared_ptr<const TextReActAgent>(std::shared_ptr<const TextReActAgent>(), this),
                              std::move(user));
  TextReActResult result;
  std::string raw_response;
  TextReActEvent::ParsedAction action;
  while (std::optional<TextReActItem> item = events.next()) {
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
      result.trace.push_back({TextReActTurn::Final{std::move(raw_response), std::move(final_answer->thought),
                                                   final_answer->answer}});
      result.final_answer = std::move(final_answer->answer);
      result.stopped_reason = TextReActStop::kFinalAnswer;
    } else if (auto* observed = std::get_if<TextReActEvent::ToolResult>(&event)) {
      result.trace.push_back({TextReActTurn::Action{std::move(raw_response), std::move(action.thought),
                                                    std::move(action.tool), std::move(action.input),
                                                    std::move(observed->observation), observed->is_error}});
    } else if (auto* missing = std::get_if<TextReActEvent::ToolNotFound>(&event)) {
      std::string observation = fmt::format("tool `{}` not found. Available: {}", missing->tool,
                                            fmt::join(missing->available, ", "));
      result.trace.push_back({TextReActTurn::Action{std::move(raw_response), std::move(action.thought),
                                                    std::move(action.tool), std::move(action.input),
                                                    std::move(observation), true}});
      result.stopped_reason = TextReActStop::kToolNotFound;
    } else if (auto* capped = std::get_if<TextReActEvent::MaxIterations>(&event)) {
      result.iterations = capped->iterations;
      result.stopped_reason = TextReActStop::kMaxIterations;
    }
  }
  return result;
}

TextReactEventStream::TextReactEventStream(std::shared_ptr<const TextReActAgent> agent, std::string user)
    : agent_(std::move(agent)), user_(std::move(user)) {}

std::optional<TextReActItem> TextReactEventStream::next() {
  while (ready_.empty()) {
    if (is_ended_) return std::nullopt;
    if (pending_tool_) {
      run_pending_tool();
    } else {
      run_turn();
    }
  }
  TextReActItem item = std::move(ready_.front());
  ready_.pop_front();
  return item;
}

void TextReactEventStream::run_turn() {
  if (!is_started_) {
    conversation_ = agent_->opening(std::move(user_));
    is_started_ = true;
  }
  const TextReActConfig& config = agent_->config();
  if (turns_ >= config.max_iterations) {
    ready_.push_back(event_item(TextReActEvent::MaxIterations{config.max_iterations}));
    is_ended_ = true;
    return;
  }
  const std::uint32_t turn = ++turns_;
  ready_.push_back(event_item(TextReActEvent::IterationStart{turn}));

  core::ChatResponse reply;
  try {
    reply = agent_->model()->invoke(conversation_, config.chat_options);
  } catch (const core::Error& error) {
    ready_.push_back(TextReActItem(std::in_place_index<1>, error));
    is_ended_ = true;
    return;
  }
  std::string text = reply.message.text();
  ready_.push_back(event_item(TextReActEvent::LlmResponse{turn, text}));
  conversation_.push_back(Message::from_text(Role::kAssistant, text));

  parsers::ReactStep step;
  try {
    step = parsers::parse_react_step_text(text);
  } catch (const core::Error& error) {
    ready_.push_back(event_item(TextReActEvent::ParseError{turn, error.what(), std::move(text)}));
    is_ended_ = true;
    return;
  }
  if (step.kind == parsers::ReactStep::Kind::kFinal) {
    ready_.push_back(event_item(TextReActEvent::ParsedFinal{turn, std::move(step.thought), step.answer}));
    ready_.push_back(event_item(TextReActEvent::Final{std::move(step.answer), turn}));
    is_ended_ = true;
    return;
  }
  ready_.push_back(event_item(TextReActEvent::ParsedAction{turn, std::move(step.thought), step.tool, step.input}));
  if (agent_->tools().find(step.tool) == agent_->tools().end()) {
    ready_.push_back(event_item(TextReActEvent::ToolNotFound{turn, std::move(step.tool), agent_->tool_names()}));
    is_ended_ = true;
    return;
  }
  ready_.push_back(event_item(TextReActEvent::ToolStart{turn, step.tool, step.input}));
  // The tool runs on the next poll, so that its start is seen while it runs.
  pending_tool_ = PendingTool{std::move(step.tool), std::move(step.input)};
}

void TextReactEventStream::run_pending_tool() {
  PendingTool call = std::move(*pending_tool_);
  pending_tool_.reset();
  const auto start = std::chrono::steady_clock::now();
  Observation observation = observe(*agent_->tools().find(call.tool)->second, call.tool, std::move(*call.input));
  const std::uint64_t duration_ms = whole_milliseconds_since(start);
  conversation_.push_back(Message::from_text(Role::kUser, fmt::format("Observation: {}", observation.text)));
  ready_.push_back(event_item(
      TextReActEvent::ToolResult{turns_, std::move(call.tool), std::move(observation.text), observation.is_error,
                                 duration_ms}));
}

}  // namespace tarnwick::agents
