// ConverseStream: one JSON event per message, typed by ":event-type".
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/providers/bedrock/stream.hpp"
#include "wire.hpp"

namespace tarnwick::providers::bedrock {
namespace {

using core::Json;

// "contentBlockIndex" as an unsigned integer; anything else reads as 0.
std::uint64_t block_index(const Json& event) {
  const Json* index = json_member(event, "contentBlockIndex");
  return index != nullptr && index->is_number_unsigned() ? index->get<std::uint64_t>() : 0;
}

}  // namespace

// Advances the decoder by one message, adding any resulting items to `out`. Tool calls are
// gathered by block index: a start event opens an entry in calls_ and arguments_, deltas append to
// the argument text, and a stop event turns that text into the call's arguments. Other event types
// yield nothing, though their payload must still parse as JSON.
void ConverseStreamDecoder::on_message(const aws::EventStreamMessage& message,
                                       std::vector<core::ChatStreamEvent>& out) {
  const std::string_view event_type = message.header(":event-type");
  // Tested before parsing, so the service's error text is reported as it came, whether or not it
  // is JSON.
  if (message.header(":message-type") == "exception") {
    throw core::Error::provider(fmt::format("bedrock converse stream {}: {}", event_type, text::to_utf8_lossy(message.payload)));
  }
  Json event;
  try {
    event = core::parse_json(message.payload);
  } catch (const core::JsonError& failure) {
    throw core::Error::provider(fmt::format("converse event json ({}): {}", event_type, failure.what()));
  }

  if (event_type == "contentBlockStart") {
    const std::uint64_t index = block_index(event);
    const Json* start = json_member(event, "start");
    const Json* tool_use = start != nullptr ? json_member(*start, "toolUse") : nullptr;
    // A start without "toolUse" opens no entry; text blocks need none, as their deltas go straight
    // to text_.
    if (tool_use == nullptr) return;
    core::ToolCall call;
    if (const std::string* id = json_string(*tool_use, "toolUseId")) call.id = *id;
    if (const std::string* name = json_string(*tool_use, "name")) call.name = *name;
    // The item copies the id and name, so it must be made before the call is moved into calls_
    // below.
    out.emplace_back(core::ChatStreamEvent::ToolCallDelta{static_cast<std::uint32_t>(index), call.id, call.name,
                                                          std::nullopt});
    // A second start for the same index replaces the call and empties its argument text, so pieces
    // of two calls never mix.
    calls_.insert_or_assign(index, std::move(call));
    arguments_.insert_or_assign(index, std::string());
  } else if (event_type == "contentBlockDelta") {
    if (!event.is_object()) {
      current_index_ = 0;
      return;
    }
    current_index_ = block_index(event);
    const Json* delta = json_member(event, "delta");
    if (delta == nullptr) return;
    if (const std::string* text = json_string(*delta, "text"); text != nullptr && !text->empty()) {
      text_ += *text;
      out.emplace_back(core::ChatStreamEvent::Delta{*text});
    }
    const Json* tool_use = json_member(*delta, "toolUse");
    const std::string* input = tool_use != nullptr ? json_string(*tool_use, "input") : nullptr;
    // Argument pieces count only for a block whose start was seen; without an entry they are
    // dropped. The pieces {"ci and ty":1} join to {"city":1}, and each is also passed on as it
    // arrives.
    const auto gathered = arguments_.find(current_index_);
    if (input == nullptr || gathered == arguments_.end()) return;
    gathered->second += *input;
    out.emplace_back(core::ChatStreamEvent::ToolCallDelta{static_cast<std::uint32_t>(current_index_), std::nullopt,
                                                          std::nullopt, *input});
  } else if (event_type == "contentBlockStop") {
    // Arguments are read here because a single piece is seldom complete JSON. A call whose stop
    // event never arrives keeps its default arguments.
    const std::uint64_t index = block_index(event);
    const auto gathered = arguments_.find(index);
    const auto call = calls_.find(index);
    // The text stays, so a second stop of the same block reads it again.
    if (gathered != arguments_.end() && call != calls_.end()) call->second.arguments = common::arguments_or_text(gathered->second);
  } else if (event_type == "messageStop") {
    // Without a stop reason in the event, the value already held in finish_reason_ stands.
    if (const std::string* reason = json_string(event, "stopReason")) finish_reason_ = converse_finish_reason(*reason);
  } else if (event_type == "metadata") {
    if (const Json* usage = json_member(event, "usage")) {
      usage_.prompt = common::token_count(*usage, "inputTokens");
      usage_.completion = common::token_count(*usage, "outputTokens");
      usage_.total = common::token_count(*usage, "totalTokens");
    }
  }
}

// Moves the gathered text and calls out of the decoder, so it is meant to be called once, after
// the last message. EventStreamChat does so when the body ends.
core::ChatResponse ConverseStreamDecoder::finish() {
  std::vector<core::ToolCall> tool_calls;
  tool_calls.reserve(calls_.size());
  for (auto& [index, call] : calls_) tool_calls.push_back(std::move(call));
  calls_.clear();
  core::ChatResponse response;
  response.message = common::assistant_message(std::move(text_), std::move(tool_calls));
  response.model = model_id_;
  response.usage = usage_;
  response.finish_reason = finish_reason_;
  return response;
}

}  // namespace tarnwick::providers::bedrock
