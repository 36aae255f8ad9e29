/*
 * Turns a conversation into the input items of one request, and the output items of the reply into
 * one chat response. do_invoke builds the body, shows it to the hook, posts it and parses the
 * reply, in that order. build_request depends only on its arguments and the fixed configuration,
 * which lets cache_identity use it to describe that configuration. Nothing from a reply is stored
 * in the object, so a new response id does not carry over into the next request.
 */
#include "tarnwick/providers/openai/responses.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/trace/trace.hpp"
#include "wire.hpp"

namespace tarnwick::providers::openai {
namespace {

using core::Json;

using common::json_string;

}  // namespace

// The transport takes its settings from config_, since the parameter has been moved from by then.
// config_ must therefore stay declared before transport_.
OpenAIResponses::OpenAIResponses(OpenAIResponsesConfig config)
    : config_(std::move(config)), transport_(config_.timeout, config_.base_url, secrets(config_.api_key, config_.organization)) {}

Json OpenAIResponses::build_input(const core::Message& message) {
  // A tool result is an item of its own kind with no role, tied to the call it answers by call_id.
  // Only the message's text is sent, and a missing id goes out as an empty string.
  if (message.role == core::Role::kTool) {
    return {{"type", "function_call_output"},
            {"call_id", message.tool_call_id.value_or("")},
            {"output", message.text()}};
  }
  // The part type depends on the speaker: assistant text is "output_text", and text of the other
  // roles that get here is "input_text".
  const char* text_type = message.role == core::Role::kAssistant ? "output_text" : "input_text";
  Json parts = Json::array();
  for (const core::ContentPart& part : message.content) {
    if (const std::string* text = part.text_if()) {
      parts.push_back({{"type", text_type}, {"text", *text}});
    } else {
      // A part that is not text has to be an image, because std::get throws on another
      // alternative. A new kind of part needs its own branch here.
      parts.push_back(
          {{"type", "input_image"}, {"image_url", image_url(std::get<core::ContentPart::Image>(part.value).source)}});
    }
  }
  return {{"role", std::string(core::role_name(message.role))}, {"content", std::move(parts)}};
}

Json OpenAIResponses::build_request(std::span<const core::Message> messages, const core::ChatOptions& options) const {
  Json body = Json::object();
  body["model"] = config_.model;
  Json input = Json::array();
  for (const core::Message& message : messages) input.push_back(build_input(message));
  body["input"] = std::move(input);
  // These test for presence, not content, so an instruction text that is set but empty is still
  // sent.
  if (config_.instructions) body["instructions"] = *config_.instructions;
  if (config_.previous_response_id) body["previous_response_id"] = *config_.previous_response_id;
  // Unset options are left out of the body rather than sent as null, so the server's own defaults
  // apply.
  if (options.temperature) body["temperature"] = widened(*options.temperature);
  if (options.top_p) body["top_p"] = widened(*options.top_p);
  if (options.max_tokens) body["max_output_tokens"] = *options.max_tokens;
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const core::ToolSchema& tool : options.tools) {
      // The name, description and parameters sit beside "type"; chat completions nests them under
      // "function" instead. The schema is dereferenced, so `parameters` must not be null.
      tools.push_back(
          {{"type", "function"}, {"name", tool.name}, {"description", tool.description}, {"parameters", *tool.parameters}});
    }
    body["tools"] = std::move(tools);
  }
  // The first star opens the optional, the second the handle inside it, which must hold a value.
  if (options.tool_choice) body["tool_choice"] = **options.tool_choice;
  return body;
}

core::ChatResponse OpenAIResponses::parse_reply(const Json& reply, std::string_view model) {
  // For a reply that is not an object the end iterator is only a placeholder; the test below
  // rejects such a reply before looking at it.
  const auto output = reply.is_object() ? reply.find("output") : reply.end();
  if (!reply.is_object() || output == reply.end() || !output->is_array()) {
    throw core::Error::provider("responses: missing output");
  }
  std::string text;
  std::vector<core::ToolCall> tool_calls;
  for (const Json& item : *output) {
    // Items that are not objects, or have no type or an unhandled one, are skipped without an
    // error. An empty "output" array thus gives a response with empty text.
    if (!item.is_object()) continue;
    const std::string* type = json_string(item, "type");
    if (type == nullptr) continue;
    if (*type == "function_call") {
      core::ToolCall call;
      if (const std::string* id = json_string(item, "call_id")) call.id = *id;
      if (const std::string* name = json_string(item, "name")) call.name = *name;
      const std::string* arguments = json_string(item, "arguments");
      // Missing arguments are parsed as an empty string, which is not JSON, so they end as null
      // just like malformed ones. Catching the error here keeps one bad call from losing the rest
      // of the reply.
      try {
        call.arguments = core::parse_json(arguments != nullptr ? *arguments : std::string());
      } catch (const core::JsonError&) {
        call.arguments = Json(nullptr);
      }
      tool_calls.push_back(std::move(call));
    } else if (*type == "message") {
      const auto content = item.find("content");
      if (content == item.end() || !content->is_array()) continue;
      for (const Json& part : *content) {
        if (!part.is_object()) continue;
        const std::string* part_type = json_string(part, "type");
        const std::string* part_text = json_string(part, "text");
        // Parts are joined with no separator, across message items too: "Hel" and "lo" give
        // "Hello".
        if (part_type != nullptr && (*part_type == "output_text" || *part_type == "text") && part_text != nullptr) {
          text += *part_text;
        }
      }
    }
  }
  core::ChatResponse response;
  // Tool calls take precedence over an "incomplete" status, and if neither applies the response
  // keeps its default reason. This must come before tool_calls is moved into the message, or the
  // emptiness test would no longer be reliable.
  if (!tool_calls.empty()) {
    response.finish_reason = core::FinishReason::kToolCalls;
  } else if (const std::string* status = json_string(reply, "status"); status != nullptr && *status == "incomplete") {
    response.finish_reason = core::FinishReason::kLength;
  }
  response.message = assistant_message(std::move(text), std::move(tool_calls));
  response.model = std::string(model);
  if (const auto usage = reply.find("usage"); usage != reply.end()) {
    response.usage.prompt = token_count(*usage, "input_tokens");
    response.usage.completion = token_count(*usage, "output_tokens");
    response.usage.total = token_count(*usage, "total_tokens");
  }
  return response;
}

// Model, instructions and previous response id enter through the body. The key, organization and
// timeout do not take part.
std::string OpenAIResponses::cache_identity() const {
  return endpoint(config_.base_url, "/responses") + '\n' + core::to_json_text(build_request({}, core::ChatOptions{}));
}

core::ChatResponse OpenAIResponses::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  // The body is built once and is const, so the hook is shown the same body that is then posted.
  const Json body = build_request(messages, options);
  TARNWICK_DEBUG("tarnwick_providers_openai", "openai responses invoke", {"model", config_.model});
  call_hook(config_.on_request, config_.model, body);
  const http::Reply reply = transport_.post_json(endpoint(config_.base_url, "/responses"),
                                                 request_headers(config_.api_key, config_.organization), body);
  return parse_reply(common::ProviderTransport::read_json(reply), config_.model);
}

std::unique_ptr<core::ChatEventStream> OpenAIResponses::do_stream(std::vector<core::Message>,
                                                                  const core::ChatOptions&) {
  // The failure comes from the call itself, not from a first event, so there is no stream object
  // to clean up.
  throw core::Error::provider("OpenAIResponses streaming not yet implemented; use invoke() or OpenAIChat::stream");
}

}  // namespace tarnwick::providers::openai
