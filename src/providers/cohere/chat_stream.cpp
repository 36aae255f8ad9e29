/*
 * Turns the events of one chat stream into items for the consumer while gathering the same content
 * for the final response. Text and argument fragments are both emitted and accumulated; the start
 * of a tool call and the end of the message only change the decoder's state. finish() then builds
 * the response from that state, so it must come after the last decode and gives the whole result
 * only once.
 */
#include "tarnwick/providers/cohere/chat_stream.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::cohere {
namespace {

using core::Json;
using common::json_member;
using common::json_string;

// The member at `path` below `value`, or null where any step is missing.
const Json* at_path(const Json& value, std::initializer_list<std::string_view> path) {
  // The walk moves a pointer and copies nothing, so the result points into `value` and is valid
  // only as long as that is. An empty path gives `value` itself.
  const Json* current = &value;
  for (const std::string_view key : path) {
    current = json_member(*current, key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

core::FinishReason stream_finish_reason(std::string_view reason) {
  if (reason == "COMPLETE" || reason == "complete") return core::FinishReason::kStop;
  if (reason == "MAX_TOKENS" || reason == "max_tokens") return core::FinishReason::kLength;
  if (reason == "TOOL_CALL" || reason == "tool_call") return core::FinishReason::kToolCalls;
  return core::FinishReason::kOther;
}

}  // namespace

CohereStreamDecoder::CohereStreamDecoder(std::string model) : model_(std::move(model)) {}

void CohereStreamDecoder::decode(std::string_view data, std::vector<core::ChatStreamEvent>& out) {
  if (std::optional<Json> event = common::parse_event_data(data)) decode_event(*event, out);
}

void CohereStreamDecoder::decode_event(const Json& event, std::vector<core::ChatStreamEvent>& out) {
  const std::string* type = json_string(event, "type");
  if (type == nullptr) return;
  if (*type == "content-delta") {
    const Json* text = at_path(event, {"delta", "message", "content", "text"});
    // An empty delta is dropped, so the consumer never gets a text item without text.
    if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) {
      text_ += text->get_ref<const std::string&>();
      out.emplace_back(core::ChatStreamEvent::Delta{text->get<std::string>()});
    }
  } else if (*type == "tool-call-delta") {
    const Json* fragment = at_path(event, {"delta", "message", "tool_calls", "function", "arguments"});
    if (fragment == nullptr || !fragment->is_string()) return;
    // A fragment belongs to the call started last, as any index in the event is not read. This
    // relies on calls arriving one after another: once two have started, fragments go to the
    // second and are reported with index 1.
    if (!calls_.empty()) calls_.back().arguments += fragment->get_ref<const std::string&>();
    core::ChatStreamEvent::ToolCallDelta piece;
    piece.index = calls_.empty() ? 0 : static_cast<std::uint32_t>(calls_.size() - 1);
    piece.arguments_delta = fragment->get<std::string>();
    out.emplace_back(std::move(piece));
  } else if (*type == "tool-call-start") {
    // In a stream "tool_calls" is read as a single object, the call being started, where a whole
    // reply has an array.
    const Json* call = at_path(event, {"delta", "message", "tool_calls"});
    if (call == nullptr) return;
    common::StreamedToolCall partial;
    if (const std::string* id = json_string(*call, "id")) partial.id = *id;
    const Json* name = at_path(*call, {"function", "name"});
    if (name != nullptr && name->is_string()) partial.name = name->get<std::string>();
    // Stored even when the id or name is missing, because the fragments that follow find their
    // call by its place at the end of this list. No item is emitted for a start.
    calls_.push_back(std::move(partial));
  } else if (*type == "message-end") {
    const Json* delta = json_member(event, "delta");
    if (delta == nullptr) return;
    if (const std::string* reason = json_string(*delta, "finish_reason")) {
      // Tested before the finish reason or usage is stored, so an error end leaves the state
      // untouched and appends nothing to `out`. Without an "error" text the reason itself becomes
      // the detail.
      if (*reason == "ERROR" || *reason == "error") {
        const std::string* detail = json_string(*delta, "error");
        throw core::Error::provider("cohere stream error: " + (detail != nullptr ? *detail : *reason));
      }
      finish_reason_ = stream_finish_reason(*reason);
    }
    if (const Json* tokens = at_path(*delta, {"usage", "tokens"})) {
      usage_.prompt = common::token_count(*tokens, "input_tokens");
      usage_.completion = common::token_count(*tokens, "output_tokens");
      usage_.total = usage_.prompt + usage_.completion;
    }
  }
}

core::ChatResponse CohereStreamDecoder::finish() {
  std::vector<core::ToolCall> tool_calls;
  tool_calls.reserve(calls_.size());
  for (common::StreamedToolCall& call : calls_) tool_calls.push_back(call.take());
  calls_.clear();
  core::ChatResponse response;
  // The gathered text is moved out here and the calls were cleared above, so a second finish()
  // would not repeat them. Without a message end, the reason stays kStop and the usage stays as it
  // was initialised.
  response.message = common::assistant_message(std::move(text_), std::move(tool_calls));
  response.model = model_;
  response.usage = usage_;
  response.finish_reason = finish_reason_;
  return response;
}

}  // namespace tarnwick::providers::cohere
