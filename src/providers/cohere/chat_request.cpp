// The Chat v2 request as a JSON tree. Apart from the client and the reply
// reading, each about as costly to compile.
#include "tarnwick/providers/cohere/chat.hpp"

#include <nlohmann/json.hpp>

#include "wire.hpp"

namespace tarnwick::providers::cohere {
namespace {

using core::Json;

// Each role has its own wire shape. The assistant case leaves the switch because its shape depends
// on whether the message made tool calls.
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
    // Arguments travel as a string holding JSON text, not as a nested object, which is the form
    // parsed_arguments expects when it reads a reply.
    calls.push_back({{"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", core::to_json_text(*call.arguments)}}}});
  }
  // Beside tool calls the assistant's text goes out as "tool_plan", and "content" is left out.
  return {{"role", "assistant"}, {"tool_calls", std::move(calls)}, {"tool_plan", message.text()}};
}

}  // namespace

Json CohereChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                               bool stream) const {
  Json body = Json::object();
  body["model"] = config_.model;
  // Starting from an explicit array makes an empty conversation go out as [] and not as null.
  Json wire_messages = Json::array();
  for (const core::Message& message : messages) wire_messages.push_back(message_object(message));
  body["messages"] = std::move(wire_messages);
  body["stream"] = stream;
  // From here on a field is written only when its option is set, so an unset one is absent from
  // the body instead of null. Note that top_p goes out under the name "p".
  if (options.temperature) body["temperature"] = common::widened(*options.temperature);
  if (options.top_p) body["p"] = common::widened(*options.top_p);
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (options.stop) body["stop_sequences"] = *options.stop;
  if (!options.tools.empty()) body["tools"] = common::function_tools(options.tools);
  return body;
}

}  // namespace tarnwick::providers::cohere
