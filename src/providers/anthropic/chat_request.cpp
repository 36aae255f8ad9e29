// The Messages request as a JSON tree: the conversation's blocks, the system
// prompt, the tools. Apart from the client and the reply reading, so that a
// change to one recompiles a third of the building of JSON trees.
#include "tarnwick/providers/anthropic/chat.hpp"

#include <nlohmann/json.hpp>

#include "chat_blocks.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::anthropic {
namespace {

using core::Json;
using common::json_member;
using common::json_string;
using detail::content_of;
using detail::mark_for_cache;
using detail::text_block;

constexpr std::string_view kSubmitResponseDescription =
    "Submit your final response. Always call this \xE2\x80\x94 never reply with plain text.";

// The schema of a "json_schema" response format, or null when the format asks
// for no structured output.
std::optional<Json> submitted_schema(const std::optional<core::BoxedJson>& response_format) {
  // No format, or a type other than "json_schema" (such as "json_object"), gives nullopt, and the
  // request then neither adds the submit tool nor forces a tool.
  if (!response_format) return std::nullopt;
  const Json& format = **response_format;
  const std::string* type = json_string(format, "type");
  if (type == nullptr || *type != "json_schema") return std::nullopt;
  const Json* json_schema = json_member(format, "json_schema");
  // With no schema to pass on, the submit tool still needs an input_schema, so it gets one that
  // accepts any object.
  if (json_schema == nullptr) return Json{{"type", "object"}};
  if (const Json* schema = json_member(*json_schema, "schema")) return *schema;
  return *json_schema;
}

}  // namespace

// Builds the whole body from the arguments and the config and changes neither, so concurrent calls
// share nothing they write to.
Json AnthropicChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                                  bool stream) const {
  Json body = Json::object();
  body["model"] = config_.model;
  // A limit given with the call wins over the config's. Some value is always sent, because the
  // Messages API requires "max_tokens".
  body["max_tokens"] = options.max_tokens.value_or(config_.max_tokens);
  Json conversation = Json::array();
  Json system = Json::array();
  for (const core::Message& message : messages) {
    if (message.role == core::Role::kSystem) {
      std::string text = message.text();
      // Empty system text is dropped before the cache mark is looked at, so a mark on such a
      // message goes with it.
      if (text.empty()) continue;
      system.push_back(text_block(std::move(text)));
      if (message.cache) mark_for_cache(system.back());
      continue;
    }
    Json content = content_of(message);
    // Marks the last block, so that the cached prefix takes in the whole message. content_of never
    // returns an empty array, which back() needs.
    if (message.cache) mark_for_cache(content.back());
    // Each tool message becomes a "user" entry of its own; several results in a row are not merged
    // here.
    const bool as_user = message.role == core::Role::kUser || message.role == core::Role::kTool;
    conversation.push_back({{"role", as_user ? "user" : "assistant"}, {"content", std::move(content)}});
  }
  body["messages"] = std::move(conversation);
  body["stream"] = stream;
  // Left out when no system text remains, as are "tools" below when there are none.
  if (!system.empty()) body["system"] = std::move(system);
  if (options.temperature) body["temperature"] = common::widened(*options.temperature);
  if (options.top_p) body["top_p"] = common::widened(*options.top_p);
  if (options.stop) body["stop_sequences"] = *options.stop;
  if (config_.thinking_budget) body["thinking"] = {{"type", "enabled"}, {"budget_tokens", *config_.thinking_budget}};
  Json tools = Json::array();
  for (const core::ToolSchema& tool : options.tools) {
    tools.push_back({{"name", tool.name}, {"description", tool.description}, {"input_schema", *tool.parameters}});
  }
  if (std::optional<Json> schema = submitted_schema(options.response_format)) {
    tools.push_back(
        {{"name", kSubmitResponseTool}, {"description", kSubmitResponseDescription}, {"input_schema", std::move(*schema)}});
    // Names the tool just appended, so the two must stay together: a forced tool has to be in the
    // tools list.
    body["tool_choice"] = {{"type", "tool"}, {"name", kSubmitResponseTool}};
  }
  if (!tools.empty()) body["tools"] = std::move(tools);
  return body;
}

}  // namespace tarnwick::providers::anthropic
