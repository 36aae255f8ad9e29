// BedrockChat over InvokeModel: Anthropic message bodies, whole replies.
#include <nlohmann/json.hpp>

#include "event_stream_chat.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/providers/bedrock/stream.hpp"
#include "wire.hpp"

namespace tarnwick::providers::bedrock {
namespace {

using core::Json;

// The whole-reply table: "stop_sequence" ends as Stop here.
core::FinishReason finish_reason_from(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return core::FinishReason::kStop;
  if (reason == "tool_use") return core::FinishReason::kToolCalls;
  if (reason == "max_tokens") return core::FinishReason::kLength;
  return core::FinishReason::kOther;
}

}  // namespace

core::ChatResponse BedrockChat::parse_reply(const Json& reply, std::string_view model) {
  const Json* content = json_member(reply, "content");
  if (content == nullptr || !content->is_array()) throw core::Error::provider("bedrock: missing content blocks");
  std::string text;
  std::vector<core::ToolCall> tool_calls;
  for (const Json& block : *content) {
    const std::string* type = json_string(block, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      if (const std::string* piece = json_string(block, "text")) text += *piece;
    } else if (*type == "tool_use") {
      core::ToolCall call;
      if (const std::string* id = json_string(block, "id")) call.id = *id;
      if (const std::string* name = json_string(block, "name")) call.name = *name;
      if (const Json* input = json_member(block, "input")) call.arguments = *input;
      tool_calls.push_back(std::move(call));
    }
  }
  core::ChatResponse response;
  const std::string* reason = json_string(reply, "stop_reason");
  response.finish_reason = finish_reason_from(reason != nullptr ? *reason : "end_turn");
  if (const Json* usage = common::json_object(reply, "usage")) response.usage = common::messages_usage(*usage);
  response.message = common::assistant_message(std::move(text), std::move(tool_calls));
  response.model = std::string(model);
  return response;
}

std::unique_ptr<core::ChatEventStream> BedrockChat::decode_stream(BodyPieces body, std::string model_id) {
  return std::make_unique<EventStreamChat>(std::move(body), std::make_unique<InvokeStreamDecoder>(std::move(model_id)));
}

namespace {

constexpr BedrockOperations kInvokeModel = {.invoke_suffix = "invoke",
                                            .stream_suffix = "invoke-with-response-stream",
                                            .invoke_event = "bedrock invoke",
                                            .stream_event = "bedrock stream",
                                            .stream_status_prefix = "bedrock stream ",
                                            .build_request = &BedrockChat::build_request,
                                            .parse_reply = &BedrockChat::parse_reply,
                                            .decode_stream = &BedrockChat::decode_stream};

}  // namespace

BedrockChat::BedrockChat(BedrockChatConfig config) : BedrockChatModel(std::move(config), kInvokeModel) {}

}  // namespace tarnwick::providers::bedrock
