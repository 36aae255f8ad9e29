// The request as a JSON tree (build_request), for the hooks and middleware
// that read or change the body before it is sent. The client writes the same
// bytes straight from the typed values (chat.cpp); building the tree is most
// of the compile, so it stands apart.
#include "tarnwick/providers/openai/chat.hpp"

#include <nlohmann/json.hpp>

#include "wire.hpp"

namespace tarnwick::providers::openai {
namespace {

using core::Json;

// Gives a plain string when no part is an image, and an array of typed parts otherwise. An empty
// message takes the string form.
Json content_of(const core::Message& message) {
  bool is_all_text = true;
  for (const core::ContentPart& part : message.content) is_all_text = is_all_text && part.is_text();
  if (is_all_text) return message.text();
  Json parts = Json::array();
  for (const core::ContentPart& part : message.content) {
    if (const std::string* text = part.text_if()) {
      // The nested braces are pairs of key and value, so they build an object, not an array of
      // arrays.
      parts.push_back({{"type", "text"}, {"text", *text}});
    } else {
      // Throws for a part that is neither text nor an image.
      const auto& image = std::get<core::ContentPart::Image>(part.value);
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image_url(image.source)}}}});
    }
  }
  return parts;
}

// The order of the assignments has no effect on the output, because the object sorts its keys.
Json message_object(const core::Message& message) {
  Json object = Json::object();
  object["role"] = std::string(core::role_name(message.role));
  object["content"] = content_of(message);
  // An empty list adds no key at all, where an unguarded assignment would send "tool_calls":[].
  if (!message.tool_calls.empty()) {
    Json calls = Json::array();
    for (const core::ToolCall& call : message.tool_calls) {
      // The arguments are put in as text: {"a":1} becomes a string that holds those characters.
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

}  // namespace

// Sets model, messages and stream without condition, and an option only when it is given. An added
// option needs the same condition in write_request.
Json OpenAIChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                               bool stream) const {
  Json body = Json::object();
  body["model"] = config_.model;
  Json wire_messages = Json::array();
  for (const core::Message& message : messages) wire_messages.push_back(message_object(message));
  body["messages"] = std::move(wire_messages);
  body["stream"] = stream;
  // Widened as in write_request, so both print the same number.
  if (options.temperature) body["temperature"] = widened(*options.temperature);
  if (options.top_p) body["top_p"] = widened(*options.top_p);
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (options.stop) body["stop"] = *options.stop;
  if (options.seed) body["seed"] = *options.seed;
  if (!options.tools.empty()) body["tools"] = common::function_tools(options.tools);
  // Copies the value behind the option into the body, so a hook that edits the body leaves the
  // caller's options unchanged.
  if (options.response_format) body["response_format"] = **options.response_format;
  if (options.tool_choice) body["tool_choice"] = **options.tool_choice;
  return body;
}

}  // namespace tarnwick::providers::openai
