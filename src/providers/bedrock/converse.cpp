// BedrockConverseChat over the Converse API: whole replies.
#include <nlohmann/json.hpp>

#include "event_stream_chat.hpp"
#include "signed_request.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/providers/bedrock/stream.hpp"
#include "wire.hpp"

namespace tarnwick::providers::bedrock {
namespace {

using core::Json;

Json content_blocks(const core::Message& message) {
  Json blocks = Json::array();
  if (message.role == core::Role::kTool) {
    blocks.push_back({{"toolResult",
                       {{"content", Json::array({{{"text", message.text()}}})},
                        {"toolUseId", message.tool_call_id.value_or("")}}}});
    return blocks;
  }
  if (std::string text = message.text(); !text.empty()) blocks.push_back({{"text", std::move(text)}});
  for (const core::ToolCall& call : message.tool_calls) {
    blocks.push_back({{"toolUse", {{"input", *call.arguments}, {"name", call.name}, {"toolUseId", call.id}}}});
  }
  return blocks;
}

}  // namespace

core::FinishReason converse_finish_reason(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return core::FinishReason::kStop;
  if (reason == "tool_use") return core::FinishReason::kToolCalls;
  if (reason == "max_tokens") return core::FinishReason::kLength;
  if (reason == "content_filtered") return core::FinishReason::kContentFilter;
  return core::FinishReason::kOther;
}

Json BedrockConverseChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                                        std::uint32_t default_max_tokens) {
  Json body = Json::object();
  Json wire_messages = Json::array();
  std::optional<Json> system;
  for (const core::Message& message : messages) {
    if (message.role == core::Role::kSystem) {
      if (!system) system = Json::array();
      if (std::string text = message.text(); !text.empty()) system->push_back({{"text", std::move(text)}});
      continue;
    }
    const char* role = message.role == core::Role::kAssistant ? "assistant" : "user";
    wire_messages.push_back({{"content", content_blocks(message)}, {"role", role}});
  }
  body["messages"] = std::move(wire_messages);
  if (system) body["system"] = std::move(*system);
  Json inference = Json::object();
  inference["maxTokens"] = options.max_tokens.value_or(default_max_tokens);
  if (options.temperature) inference["temperature"] = widened(*options.temperature);
  if (options.top_p) inference["topP"] = widened(*options.top_p);
  if (options.stop) inference["stopSequences"] = *options.stop;
  body["inferenceConfig"] = std::move(inference);
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const core::ToolSchema& tool : options.tools) {
      tools.push_back({{"toolSpec",
                        {{"description", tool.description},
                         {"inputSchema", {{"json", *tool.parameters}}},
                         {"name", tool.name}}}});
    }
    body["toolConfig"] = {{"tools", std::move(tools)}};
  }
  return body;
}

core::ChatResponse BedrockConverseChat::parse_reply(const Json& reply, std::string_view model) {
  const Json* output = member(reply, "output");
  if (output == nullptr) throw core::Error::provider("converse: missing output");
  const Json* message = member(*output, "message");
  if (message == nullptr) throw core::Error::provider("converse: missing output.message");
  std::string text;
  std::vector<core::ToolCall> tool_calls;
  if (const Json* content = member(*message, "content"); content != nullptr && content->is_array()) {
    for (const Json& block : *content) {
      if (!block.is_object()) continue;
      if (const std::string* piece = string_member(block, "text")) {
        text += *piece;
      } else if (const Json* tool_use = member(block, "toolUse")) {
        core::ToolCall call;
        if (const std::string* id = string_member(*tool_use, "toolUseId")) call.id = *id;
        if (const std::string* name = string_member(*tool_use, "name")) call.name = *name;
        if (const Json* input = member(*tool_use, "input")) call.arguments = *input;
        tool_calls.push_back(std::move(call));
      }
    }
  }
  core::ChatResponse response;
  const std::string* reason = string_member(reply, "stopReason");
  response.finish_reason = converse_finish_reason(reason != nullptr ? *reason : "end_turn");
  if (const Json* usage = member(reply, "usage"); usage != nullptr && usage->is_object()) {
    response.usage.prompt = token_count(*usage, "inputTokens");
    response.usage.completion = token_count(*usage, "outputTokens");
    response.usage.total = token_count(*usage, "totalTokens");
  }
  response.message = assistant_message(std::move(text), std::move(tool_calls));
  response.model = std::string(model);
  return response;
}

std::unique_ptr<core::ChatEventStream> BedrockConverseChat::decode_stream(BodyPieces body, std::string model_id) {
  return std::make_unique<EventStreamChat>(std::move(body),
                                           std::make_unique<ConverseStreamDecoder>(std::move(model_id)));
}

core::ChatResponse BedrockConverseChat::do_invoke(std::vector<core::Message> messages,
                                                  const core::ChatOptions& options) {
  const Json body = build_request(messages, options, client_.config().max_tokens);
  const http::Reply reply = send_or_fail(client_.transport().client(), client_.prepare(body, "converse"));
  if (!is_success(reply.status)) fail_status(reply.status, error_body(reply), "", true);
  return parse_reply(http::ProviderTransport::read_json(reply), client_.config().model_id);
}

std::unique_ptr<core::ChatEventStream> BedrockConverseChat::do_stream(std::vector<core::Message> messages,
                                                                      const core::ChatOptions& options) {
  const Json body = build_request(messages, options, client_.config().max_tokens);
  http::ReplyStream reply = open_or_fail(client_.transport().client(), client_.prepare(body, "converse-stream"));
  if (!is_success(reply.status())) fail_status(reply.status(), error_body(reply), "bedrock converse stream ", false);
  return decode_stream(body_pieces(std::move(reply)), client_.config().model_id);
}

}  // namespace tarnwick::providers::bedrock
