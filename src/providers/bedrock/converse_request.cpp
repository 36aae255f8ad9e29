// The Converse request as a JSON tree. Apart from the reply reading and the
// client, each about as costly to compile.
#include <nlohmann/json.hpp>

#include "tarnwick/providers/bedrock/chat.hpp"
#include "wire.hpp"

namespace tarnwick::providers::bedrock {
namespace {

using core::Json;

// Order matters in the result: text comes before the calls, so an assistant message with "ok" and
// one call gives a text block and then a toolUse block. Empty text adds no block. A tool message
// returns early, so its own tool_calls are not looked at.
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

// Builds the whole body from the conversation and the call's options, without changing either.
// Messages that are not system messages keep their relative order.
Json BedrockConverseChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                                        std::uint32_t default_max_tokens) {
  Json body = Json::object();
  Json wire_messages = Json::array();
  std::optional<Json> system;
  for (const core::Message& message : messages) {
    if (message.role == core::Role::kSystem) {
      // `system` stays unset until the first system message, which is how the code below knows
      // whether to send the key at all.
      if (!system) system = Json::array();
      if (std::string text = message.text(); !text.empty()) system->push_back({{"text", std::move(text)}});
      continue;
    }
    // Anything but the assistant speaks as "user" here, tool results included; system messages
    // have already been skipped.
    const char* role = message.role == core::Role::kAssistant ? "assistant" : "user";
    wire_messages.push_back({{"content", content_blocks(message)}, {"role", role}});
  }
  body["messages"] = std::move(wire_messages);
  if (system) body["system"] = std::move(*system);
  Json inference = Json::object();
  // With no maximum in the options and a default of 4096, this sends 4096.
  inference["maxTokens"] = options.max_tokens.value_or(default_max_tokens);
  if (options.temperature) inference["temperature"] = common::widened(*options.temperature);
  if (options.top_p) inference["topP"] = common::widened(*options.top_p);
  if (options.stop) inference["stopSequences"] = *options.stop;
  body["inferenceConfig"] = std::move(inference);
  // "toolConfig" is left out entirely when there are no tools, instead of being sent with an empty
  // list.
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

}  // namespace tarnwick::providers::bedrock
