// The text ReAct event stream: the turns, the parsing of each reply and the
// tool runs.
#include "tarnwick/agents/text_react.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include "tarnwick/runtime/forced_unwind.hpp"
#include <utility>

#include "tarnwick/agents/react_nodes.hpp"
#include "tarnwick/parsers/react_parser.hpp"

namespace tarnwick::agents {

namespace {

using core::Message;
using core::Role;

// Index 0 of the item is an event and index 1 an error; naming the index makes the choice
// explicit.
TextReActItem text_event_item(auto&& event) {
  return TextReActItem(std::in_place_index<0>, TextReActEvent{std::forward<decltype(event)>(event)});
}

struct Observation {
  std::string text;
  bool is_error = false;
};

// Turns a tool's failure into text for the model, so the run goes on after it. Forced unwinding is
// the exception: both checks rethrow it, since it must not be swallowed and reported as a failed
// tool.
Observation observe(core::Tool& tool, const std::string& name, core::Json input) {
  try {
    return {tool_output_text(tool.run(std::move(input))), false};
  } catch (const core::Error& error) {
    return {fmt::format("tool error: {}", error.display_text()), true};
  } catch (tarnwick::runtime::ForcedUnwind&) {
    throw;
  } catch (...) {
    if (tarnwick::runtime::forced_unwind_caught()) throw;
    // A tool that broke its contract is observed like one that failed.
    return {fmt::format("tool error: tool `{}` panicked: {}", name,
                        core::describe_exception(std::current_exception())),
            true};
  }
}

}  // namespace

TextReactEventStream::TextReactEventStream(std::shared_ptr<const TextReActAgent> agent, std::string user)
    : agent_(std::move(agent)), user_(std::move(user)) {}

// Runs one step at a time until an event is queued. A due model call goes first, then a waiting
// tool, then a new turn. Each step that returns has queued at least one item, so the loop cannot
// spin.
std::optional<TextReActItem> TextReactEventStream::next() {
  while (ready_.empty()) {
    // Tested only once the queue is empty, so events queued together with the end are still
    // delivered. Later calls keep returning nullopt.
    if (is_ended_) return std::nullopt;
    if (is_model_due_) {
      call_model();
    } else if (pending_tool_) {
      run_pending_tool();
    } else {
      start_turn();
    }
  }
  TextReActItem item = std::move(ready_.front());
  ready_.pop_front();
  return item;
}

void TextReactEventStream::start_turn() {
  if (!is_started_) {
    // Built on the first poll and only once, because `user_` is moved out here.
    conversation_ = agent_->opening(std::move(user_));
    is_started_ = true;
  }
  const TextReActConfig& config = agent_->config();
  // Tested before the count goes up: with a cap of 2, turns 1 and 2 start and the third attempt
  // ends the run. A cap of 0 ends it without calling the model.
  if (turns_ >= config.max_iterations) {
    ready_.push_back(text_event_item(TextReActEvent::MaxIterations{config.max_iterations}));
    is_ended_ = true;
    return;
  }
  ready_.push_back(text_event_item(TextReActEvent::IterationStart{++turns_}));
  // The model is called on the next poll, so that the turn's start is seen
  // (and a second reader refused, and Ctrl-C answered) while it thinks.
  is_model_due_ = true;
}

void TextReactEventStream::call_model() {
  is_model_due_ = false;
  const TextReActConfig& config = agent_->config();
  const std::uint32_t turn = turns_;
  core::ChatResponse reply;
  try {
    // Only core::Error becomes an item of the stream; other exceptions pass through to the caller
    // of next().
    reply = agent_->model()->invoke(conversation_, config.chat_options);
  } catch (const core::Error& error) {
    ready_.push_back(TextReActItem(std::in_place_index<1>, error));
    is_ended_ = true;
    return;
  }
  std::string text = reply.message.text();
  ready_.push_back(text_event_item(TextReActEvent::LlmResponse{turn, text}));
  // Added before parsing, so that on the next turn the model sees its own action ahead of the
  // observation. `text` is copied because the parser and the ParseError event still need it.
  conversation_.push_back(Message::from_text(Role::kAssistant, text));

  parsers::ReactStep step;
  try {
    step = parsers::parse_react_step_text(text);
  } catch (const core::Error& error) {
    ready_.push_back(text_event_item(TextReActEvent::ParseError{turn, error.what(), std::move(text)}));
    is_ended_ = true;
    return;
  }
  if (step.kind == parsers::ReactStep::Kind::kFinal) {
    // The answer is copied here because the Final event on the next line takes it by move.
    ready_.push_back(text_event_item(TextReActEvent::ParsedFinal{turn, std::move(step.thought), step.answer}));
    ready_.push_back(text_event_item(TextReActEvent::Final{std::move(step.answer), turn}));
    is_ended_ = true;
    return;
  }
  ready_.push_back(text_event_item(TextReActEvent::ParsedAction{turn, std::move(step.thought), step.tool, step.input}));
  // An unknown tool ends the run; it is not given back to the model as an observation to correct.
  if (agent_->tools().find(step.tool) == agent_->tools().end()) {
    ready_.push_back(text_event_item(TextReActEvent::ToolNotFound{turn, std::move(step.tool), agent_->tool_names()}));
    is_ended_ = true;
    return;
  }
  ready_.push_back(text_event_item(TextReActEvent::ToolStart{turn, step.tool, step.input}));
  // The tool runs on the next poll, so that its start is seen while it runs.
  pending_tool_ = PendingTool{std::move(step.tool), std::move(step.input)};
}

void TextReactEventStream::run_pending_tool() {
  // Taken out and cleared before the run, so the next poll starts a new turn and the call is not
  // repeated.
  PendingTool call = std::move(*pending_tool_);
  pending_tool_.reset();
  const auto start = std::chrono::steady_clock::now();
  // The lookup needs no check, since call_model stores a call only after finding its tool.
  Observation observation = observe(*agent_->tools().find(call.tool)->second, call.tool, std::move(*call.input));
  const std::uint64_t duration_ms = tool_call_duration_ms(start);
  // The observation goes back as a user message, failures included. It is formatted before its
  // text is moved into the event below.
  conversation_.push_back(Message::from_text(Role::kUser, fmt::format("Observation: {}", observation.text)));
  ready_.push_back(text_event_item(
      TextReActEvent::ToolResult{turns_, std::move(call.tool), std::move(observation.text), observation.is_error,
                                 duration_ms}));
}

}  // namespace tarnwick::agents
