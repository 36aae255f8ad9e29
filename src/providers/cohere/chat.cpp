#include "tarnwick/providers/cohere/chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/http/decoded_chat_stream.hpp"
#include "tarnwick/providers/cohere/chat_stream.hpp"
#include "wire.hpp"

namespace tarnwick::providers::cohere {
namespace {

using core::Json;
using http::json_member;
using http::json_string;

Json message_object(const core::Message& message) {
  switch (message.role) {
    case core::Role::kSystem:
      return {{"role", "system"}, {"content", message.text()}};
    case core::Role::kUser:
      return {{"role", "user"}, {"content", message.text()}};
    case core::Role::kTool:
      return {{"role", "tool"}, {"tool_call_id", message.tool_call_id.value_or("")}, {"content", message.text()}};
    case core::Role::kAssistant:
      break;
  }
  if (message.tool_calls.empty()) return {{"role", "assistant"}, {"content", message.text()}};
  Json calls = Json::array();
  for (const core::ToolCall& call : message.tool_calls) {
    calls.push_back({{"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", core::to_json_text(*call.arguments)}}}});
  }
  return {{"role", "assistant"}, {"tool_calls", std::move(calls)}, {"tool_plan", message.text()}};
}

std::string reply_text(const Json& message) {
  const Json* content = json_member(message, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (!content->is_array()) return text;
  for (const Json& part : *content) {
    const std::string* type = json_string(part, "type");
    const std::string* piece = json_string(part, "text");
    if (type != nullptr && *type == "text" && piece != nullptr) text += *piece;
  }
  return text;
}

// Argument text that is not JSON, or arguments that are no text, give null.
Json parsed_arguments(const Json* arguments) {
  if (arguments == nullptr || !arguments->is_string()) return nullptr;
  try {
    return core::parse_json(arguments->get_ref<const std::string&>());
  } catch (const core::JsonError&) {
    return nullptr;
  }
}

core::FinishReason finish_reason_of(std::string_view reason, bool made_tool_calls) {
  if (reason == "COMPLETE" || reason == "complete" || reason == "STOP_SEQUENCE") {
    return made_tool_calls ? core::FinishReason::kToolCalls : core::FinishReason::kStop;
  }
  if (reason == "MAX_TOKENS" || reason == "max_tokens") return core::FinishReason::kLength;
  if (reason == "TOOL_CALL" || reason == "tool_call") return core::FinishReason::kToolCalls;
  return core::FinishReason::kOther;
}

}  // namespace

CohereChat::CohereChat(CohereChatConfig config) : config_(std::move(config)), transport_(config_.timeout) {}

Json CohereChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                               bool stream) const {
  Json body = Json::object();
  body["model"] = config_.model;
  Json wire_messages = Json::array();
  for (const core::Message& message : messages) wire_messages.push_back(message_object(message));
  body["messages"] = std::move(wire_messages);
  body["stream"] = stream;
  if (options.temperature) body["temperature"] = http::widened(*options.temperature);
  if (options.top_p) body["p"] = http::widened(*options.top_p);
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (options.stop) body["stop_sequences"] = *options.stop;
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const core::ToolSchema& tool : options.tools) {
      tools.push_back({{"type", "function"},
                       {"function",
                        {{"name", tool.name}, {"description", tool.description}, {"parameters", *tool.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

core::ChatResponse CohereChat::parse_reply(const Json& reply, std::string_view model) {
  const Json* message = json_member(reply, "message");
  if (message == nullptr) throw core::Error::provider("cohere: missing `message`");
  std::vector<core::ToolCall> tool_calls;
  if (const Json* calls = http::json_array(*message, "tool_calls")) {
    for (const Json& element : *calls) {
      core::ToolCall call;
      if (const std::string* id = json_string(element, "id")) call.id = *id;
      const Json* function = json_member(element, "function");
      if (const std::string* name = function != nullptr ? json_string(*function, "name") : nullptr) call.name = *name;
      call.arguments = parsed_arguments(function != nullptr ? json_member(*function, "arguments") : nullptr);
      tool_calls.push_back(std::move(call));
    }
  }
  core::ChatResponse response;
  const std::string* reason = json_string(reply, "finish_reason");
  response.finish_reason = finish_reason_of(reason != nullptr ? *reason : "complete", !tool_calls.empty());
  const Json* usage = http::json_object(reply, "usage");
  if (const Json* tokens = usage != nullptr ? http::json_object(*usage, "tokens") : nullptr) {
    response.usage.prompt = http::token_count(*tokens, "input_tokens");
    response.usage.completion = http::token_count(*tokens, "output_tokens");
    response.usage.total = response.usage.prompt + response.usage.completion;
  }
  response.message = http::assistant_message(reply_text(*message), std::move(tool_calls));
  response.model = std::string(model);
  return response;
}

std::vector<http::Header> CohereChat::prepare(const Json& body) const {
  http::call_hook(config_.on_request, config_.model, body);
  return request_headers(config_.api_key);
}

core::ChatResponse CohereChat::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  const Json body = build_request(messages, options, false);
  std::vector<http::Header> headers = prepare(body);
  const http::Reply reply = transport_.post_json(endpoint(config_.base_url, "/v2/chat"), std::move(headers), body);
  return parse_reply(http::ProviderTransport::read_json(reply), config_.model);
}

std::unique_ptr<core::ChatEventStream> CohereChat::do_stream(std::vector<core::Message> messages,
                                                             const core::ChatOptions& options) {
  const Json body = build_request(messages, options, true);
  std::vector<http::Header> headers = prepare(body);
  http::ReplyStream reply = transport_.open_json(endpoint(config_.base_url, "/v2/chat"), std::move(headers), body);
  return std::make_unique<http::DecodedChatStream>(std::move(reply), std::make_unique<CohereStreamDecoder>(config_.model));
}

}  // namespace tarnwick::providers::cohere
