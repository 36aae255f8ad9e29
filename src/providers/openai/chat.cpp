#include "tarnwick/providers/openai/chat.hpp"

#include <nlohmann/json.hpp>

#include "chat_event_stream.hpp"
#include "tarnwick/trace/trace.hpp"
#include "wire.hpp"

namespace tarnwick::providers::openai {
namespace {

using core::Json;

Json content_of(const core::Message& message) {
  bool is_all_text = true;
  for (const core::ContentPart& part : message.content) is_all_text = is_all_text && part.is_text();
  if (is_all_text) return message.text();
  Json parts = Json::array();
  for (const core::ContentPart& part : message.content) {
    if (const std::string* text = part.text_if()) {
      parts.push_back({{"type", "text"}, {"text", *text}});
    } else {
      const auto& image = std::get<core::ContentPart::Image>(part.value);
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image_url(image.source)}}}});
    }
  }
  return parts;
}

Json message_object(const core::Message& message) {
  Json object = Json::object();
  object["role"] = std::string(core::role_name(message.role));
  object["content"] = content_of(message);
  if (!message.tool_calls.empty()) {
    Json calls = Json::array();
    for (const core::ToolCall& call : message.tool_calls) {
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", core::to_json_text(*call.arguments)}}}});
    }
    object["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) object["tool_call_id"] = *message.tool_call_id;
  if (message.name) object["name"] = *message.name;
  return object;
}

// Argument text that is not JSON (the empty text included) gives null.
Json parse_arguments_or_null(const std::string& text) {
  try {
    return core::parse_json(text);
  } catch (const core::JsonError&) {
    return nullptr;
  }
}

}  // namespace

OpenAIChat::OpenAIChat(OpenAIChatConfig config) : config_(std::move(config)), transport_(config_.timeout) {}

Json OpenAIChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                               bool stream) const {
  Json body = Json::object();
  body["model"] = config_.model;
  Json wire_messages = Json::array();
  for (const core::Message& message : messages) wire_messages.push_back(message_object(message));
  body["messages"] = std::move(wire_messages);
  body["stream"] = stream;
  if (options.temperature) body["temperature"] = widened(*options.temperature);
  if (options.top_p) body["top_p"] = widened(*options.top_p);
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (options.stop) body["stop"] = *options.stop;
  if (options.seed) body["seed"] = *options.seed;
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const core::ToolSchema& tool : options.tools) {
      tools.push_back({{"type", "function"},
                       {"function",
                        {{"name", tool.name}, {"description", tool.description}, {"parameters", *tool.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (options.response_format) body["response_format"] = **options.response_format;
  if (options.tool_choice) body["tool_choice"] = **options.tool_choice;
  return body;
}

std::optional<core::ToolCall> OpenAIChat::parse_tool_call(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto id = element.find("id");
  const auto function = element.find("function");
  if (id == element.end() || !id->is_string() || function == element.end() || !function->is_object()) {
    return std::nullopt;
  }
  const auto name = function->find("name");
  const auto arguments = function->find("arguments");
  if (name == function->end() || !name->is_string() || arguments == function->end() || !arguments->is_string()) {
    return std::nullopt;
  }
  core::ToolCall call;
  call.id = id->get<std::string>();
  call.name = name->get<std::string>();
  call.arguments = parse_arguments_or_null(arguments->get_ref<const std::string&>());
  return call;
}

core::ChatResponse OpenAIChat::parse_reply(const Json& reply, std::string_view model) {
  if (!reply.is_object()) throw core::Error::provider("missing choices");
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) {
    throw core::Error::provider("missing choices");
  }
  const Json& choice = choices->front();
  if (!choice.is_object() || !choice.contains("message")) throw core::Error::provider("missing message");
  const Json& message = choice["message"];

  std::string text;
  std::vector<core::ToolCall> tool_calls;
  if (message.is_object()) {
    if (const auto content = message.find("content"); content != message.end() && content->is_string()) {
      text = content->get<std::string>();
    }
    if (const auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
      for (const Json& element : *calls) {
        if (std::optional<core::ToolCall> call = parse_tool_call(element)) tool_calls.push_back(std::move(*call));
      }
    }
  }
  core::ChatResponse response;
  response.message = assistant_message(std::move(text), std::move(tool_calls));
  response.model = std::string(model);
  if (const auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
    response.finish_reason = finish_reason_from(reason->get_ref<const std::string&>());
  }
  if (const auto usage = reply.find("usage"); usage != reply.end()) {
    response.usage.prompt = token_count(*usage, "prompt_tokens");
    response.usage.completion = token_count(*usage, "completion_tokens");
    response.usage.total = token_count(*usage, "total_tokens");
  }
  return response;
}

std::vector<http::Header> OpenAIChat::prepare(const Json& body) const {
  call_hook(config_.on_request, config_.model, body);
  return request_headers(config_.api_key, config_.organization);
}

core::ChatResponse OpenAIChat::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  const Json body = build_request(messages, options, false);
  TARNWICK_DEBUG("tarnwick_providers_openai", "openai invoke", {"model", config_.model});
  std::vector<http::Header> headers = prepare(body);
  const http::Reply reply = transport_.post_json(endpoint(config_.base_url, "/chat/completions"), std::move(headers), body);
  return parse_reply(http::ProviderTransport::read_json(reply), config_.model);
}

std::unique_ptr<core::ChatEventStream> OpenAIChat::do_stream(std::vector<core::Message> messages,
                                                             const core::ChatOptions& options) {
  const Json body = build_request(messages, options, true);
  std::vector<http::Header> headers = prepare(body);
  http::ReplyStream reply =
      transport_.open_json(endpoint(config_.base_url, "/chat/completions"), std::move(headers), body);
  return std::make_unique<ChatEventStreamOverSse>(std::move(reply), config_.model);
}

}  // namespace tarnwick::providers::openai
