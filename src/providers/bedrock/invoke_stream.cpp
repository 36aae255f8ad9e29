// InvokeModel's response stream: "chunk" messages whose payload is
// {"bytes": base64} around one Anthropic streaming event.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/providers/bedrock/stream.hpp"
#include "tarnwick/text/base64.hpp"
#include "wire.hpp"

namespace tarnwick::providers::bedrock {
namespace {

using core::Json;

// The streamed table: unlike whole replies, "stop_sequence" ends as Other.
core::FinishReason finish_reason_from(std::string_view reason) {
  if (reason == "end_turn") return core::FinishReason::kStop;
  if (reason == "tool_use") return core::FinishReason::kToolCalls;
  if (reason == "max_tokens") return core::FinishReason::kLength;
  return core::FinishReason::kOther;
}

// Accepts non-negative integers only: 0 is a valid index, while -1, 1.0 and "1" give none. The
// optional keeps a missing index apart from block 0.
std::optional<std::uint64_t> event_index(const Json& event) {
  const Json* index = json_member(event, "index");
  if (index == nullptr || !index->is_number_unsigned()) return std::nullopt;
  return index->get<std::uint64_t>();
}

}  // namespace

// Unwraps a message in stages, outer JSON, base64, then inner JSON, and hands the event to
// on_event. Each stage turns its failure into a core::Error with its own prefix, which tells where
// a broken chunk failed.
void InvokeStreamDecoder::on_message(const aws::EventStreamMessage& message, std::vector<core::ChatStreamEvent>& out) {
  // Tested before the event type, because the filter below silently drops whatever is not a chunk.
  if (message.header(":message-type") == "exception") {
    throw core::Error::provider(
        fmt::format("bedrock stream {}: {}", message.header(":event-type"), text::to_utf8_lossy(message.payload)));
  }
  if (message.header(":event-type") != "chunk") return;
  Json outer;
  try {
    outer = core::parse_json(message.payload);
  } catch (const core::JsonError& failure) {
    throw core::Error::provider(fmt::format("chunk outer json: {}", failure.what()));
  }
  const std::string* bytes = json_string(outer, "bytes");
  if (bytes == nullptr) throw core::Error::provider("chunk missing bytes");
  std::string decoded;
  // The returned optional holds the failure text, so an empty one means that decoded is filled.
  if (std::optional<std::string> failure = text::decode_base64(*bytes, decoded)) {
    throw core::Error::provider(fmt::format("chunk base64: {}", *failure));
  }
  Json event;
  try {
    event = core::parse_json(decoded);
  } catch (const core::JsonError& failure) {
    throw core::Error::provider(fmt::format("inner json: {}", failure.what()));
  }
  on_event(event, out);
}

// Updates the running text, calls, counts and finish reason, and gives out events only for text
// and argument fragments. Event types without a branch change nothing.
void InvokeStreamDecoder::on_event(const Json& event, std::vector<core::ChatStreamEvent>& out) {
  const std::string* type = json_string(event, "type");
  if (type == nullptr) return;
  if (*type == "message_start") {
    const Json* message = json_member(event, "message");
    if (const Json* usage = message != nullptr ? json_member(*message, "usage") : nullptr; usage != nullptr && usage->is_object()) {
      prompt_ = common::token_count(*usage, "input_tokens");
    }
  } else if (*type == "content_block_start") {
    const Json* block = json_member(event, "content_block");
    const std::string* block_type = block != nullptr ? json_string(*block, "type") : nullptr;
    if (block_type == nullptr || *block_type != "tool_use") return;
    // Opening a call gives out no event; its id and name appear in the response that finish()
    // builds. Slots stay in arrival order, which becomes the order of the calls.
    Slot slot;
    slot.index = event_index(event);
    if (const std::string* id = json_string(*block, "id")) slot.call.id = *id;
    if (const std::string* name = json_string(*block, "name")) slot.call.name = *name;
    slots_.push_back(std::move(slot));
  } else if (*type == "content_block_delta") {
    const Json* delta = json_member(event, "delta");
    const std::string* delta_type = delta != nullptr ? json_string(*delta, "type") : nullptr;
    if (delta_type == nullptr) return;
    if (*delta_type == "text_delta") {
      const std::string* text = json_string(*delta, "text");
      // An empty fragment would add nothing to the text, so no event is given out for it.
      if (text == nullptr || text->empty()) return;
      text_ += *text;
      out.emplace_back(core::ChatStreamEvent::Delta{*text});
    } else if (*delta_type == "input_json_delta") {
      const std::optional<std::uint64_t> index = event_index(event);
      const std::string* fragment = json_string(*delta, "partial_json");
      // The index check also protects the search below: two empty optionals compare equal, so a
      // fragment without an index would otherwise land in a slot without one.
      if (!index || fragment == nullptr) return;
      // The index counts content blocks, not calls. If text is block 0 and a tool call is block 1,
      // a fragment with index 1 reaches the first slot, and its event carries index 1. The first
      // slot with a matching index takes the fragment; with no match it is dropped.
      for (Slot& slot : slots_) {
        if (slot.index != index) continue;
        // A fragment may end in the middle of a token, such as {"ci followed by ty":1}, so the
        // pieces are only joined here and read as JSON in finish().
        slot.arguments += *fragment;
        out.emplace_back(core::ChatStreamEvent::ToolCallDelta{static_cast<std::uint32_t>(*index), std::nullopt,
                                                              std::nullopt, *fragment});
        return;
      }
    }
  } else if (*type == "message_delta") {
    const Json* delta = json_member(event, "delta");
    if (const std::string* reason = delta != nullptr ? json_string(*delta, "stop_reason") : nullptr) {
      finish_reason_ = finish_reason_from(*reason);
    }
    if (const Json* usage = json_member(event, "usage"); usage != nullptr && usage->is_object()) {
      // Assigned rather than added, because the streamed output count is cumulative: reports of 5
      // and then 12 mean 12 tokens.
      completion_ = common::token_count(*usage, "output_tokens");
    }
  }
}

// Call it once, after the last message: it moves the text and the calls out of the decoder.
// Without a "message_delta" giving a reason, the response finishes as Stop.
core::ChatResponse InvokeStreamDecoder::finish() {
  std::vector<core::ToolCall> tool_calls;
  tool_calls.reserve(slots_.size());
  for (Slot& slot : slots_) {
    // A call that received no fragments keeps the arguments it was constructed with, instead of
    // having empty text read as JSON.
    if (!slot.arguments.empty()) slot.call.arguments = common::arguments_or_text(slot.arguments);
    tool_calls.push_back(std::move(slot.call));
  }
  slots_.clear();
  core::ChatResponse response;
  response.message = common::assistant_message(std::move(text_), std::move(tool_calls));
  response.model = model_id_;
  response.usage.prompt = prompt_;
  response.usage.completion = completion_;
  response.usage.total = prompt_ + completion_;
  response.finish_reason = finish_reason_;
  return response;
}

}  // namespace tarnwick::providers::bedrock
