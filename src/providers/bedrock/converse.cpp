// BedrockConverseChat over the Converse API: the request as a JSON tree and
// whole replies.
#include <nlohmann/json.hpp>

#include "event_stream_chat.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/providers/bedrock/stream.hpp"
#include "wire.hpp"

namespace tarnwick::providers::bedrock {
namespace {

using core::Json;

// Turns one message into its content blocks. A tool message becomes a single toolResult block tied
// to its call by id, with an empty id when none is set. Other messages give their text first and
// then one toolUse block per call; a message with neither gives an empty array.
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

// Shared by whole replies and the stream decoder, so both report the same reason for the same
// word. A word that is not listed becomes kOther instead of an error.
core::FinishReason converse_finish_reason(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return core::FinishReason::kStop;
  if (reason == "tool_use") return core::FinishReason::kToolCalls;
  if (reason == "max_tokens") return core::FinishReason::kLength;
  if (reason == "content_filtered") return core::FinishReason::kContentFilter;
  return core::FinishReason::kOther;
}

// Splits the conversation in two, because Converse takes system text in a field of its own. System
// messages are lifted out wherever they stand and keep their order: system "A", user "hi", system
// "B" gives a "system" array of A and B and a "messages" array with the one user entry.
Json BedrockConverseChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                                        std::uint32_t default_max_tokens) {
  Json body = Json::object();
  Json wire_messages = Json::array();
  std::optional<Json> system;
  for (const core::Message& message : messages) {
    if (message.role == core::Role::kSystem) {
      // The array is created before the text is looked at, so the presence of a system message
      // decides whether "system" is sent, while empty text adds no block.
      if (!system) system = Json::array();
      if (std::string text = message.text(); !text.empty()) system->push_back({{"text", std::move(text)}});
      continue;
    }
    // Tool results travel under the "user" role, as Converse has no role for tools.
    const char* role = message.role == core::Role::kAssistant ? "assistant" : "user";
    wire_messages.push_back({{"content", content_blocks(message)}, {"role", role}});
  }
  body["messages"] = std::move(wire_messages);
  if (system) body["system"] = std::move(*system);
  Json inference = Json::object();
  // The token limit is always sent, from the options or else the default; the settings below are
  // left out when the caller did not set them.
  inference["maxTokens"] = options.max_tokens.value_or(default_max_tokens);
  if (options.temperature) inference["temperature"] = common::widened(*options.temperature);
  if (options.top_p) inference["topP"] = common::widened(*options.top_p);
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

// Builds the response from a whole reply. Without "output" or "output.message" it throws; anything
// else that is absent is tolerated, so a message with no "content" array gives empty text and no
// tool calls.
core::ChatResponse BedrockConverseChat::parse_reply(const Json& reply, std::string_view model) {
  const Json* output = json_member(reply, "output");
  if (output == nullptr) throw core::Error::provider("converse: missing output");
  const Json* message = json_member(*output, "message");
  if (message == nullptr) throw core::Error::provider("converse: missing output.message");
  std::string text;
  std::vector<core::ToolCall> tool_calls;
  if (const Json* content = json_member(*message, "content"); content != nullptr && content->is_array()) {
    for (const Json& block : *content) {
      if (!block.is_object()) continue;
      // Text blocks are joined without a separator, so "Hel" and "lo" give "Hello". Text is tested
      // first: a block with both members counts as text, and a block with neither is skipped.
      if (const std::string* piece = json_string(block, "text")) {
        text += *piece;
      } else if (const Json* tool_use = json_member(block, "toolUse")) {
        // A call is kept even when its id, name or input is absent; such a field stays at its
        // default value.
        core::ToolCall call;
        if (const std::string* id = json_string(*tool_use, "toolUseId")) call.id = *id;
        if (const std::string* name = json_string(*tool_use, "name")) call.name = *name;
        if (const Json* input = json_member(*tool_use, "input")) call.arguments = *input;
        tool_calls.push_back(std::move(call));
      }
    }
  }
  core::ChatResponse response;
  const std::string* reason = json_string(reply, "stopReason");
  // A reply without a stop reason is treated as "end_turn" and so reports kStop.
  response.finish_reason = converse_finish_reason(reason != nullptr ? *reason : "end_turn");
  if (const Json* usage = json_member(reply, "usage"); usage != nullptr && usage->is_object()) {
    response.usage.prompt = common::token_count(*usage, "inputTokens");
    response.usage.completion = common::token_count(*usage, "outputTokens");
    response.usage.total = common::token_count(*usage, "totalTokens");
  }
  response.message = common::assistant_message(std::move(text), std::move(tool_calls));
  // The name comes from the caller, which passes the configured model id; the reply is not
  // consulted for it.
  response.model = std::string(model);
  return response;
}

// Pairs the generic event-stream reader with the decoder that understands Converse events. The
// decoder takes the model id because it assembles the final response itself.
std::unique_ptr<core::ChatEventStream> BedrockConverseChat::decode_stream(BodyPieces body, std::string model_id) {
  return std::make_unique<EventStreamChat>(std::move(body),
                                           std::make_unique<ConverseStreamDecoder>(std::move(model_id)));
}

namespace {

// BedrockWire keeps a reference to this table, so it has to live as long as any model; a
// namespace-scope constant does. The status prefix ends in a space because it leads the text that
// follows it.
constexpr BedrockOperations kConverse = {.invoke_suffix = "converse",
                                         .stream_suffix = "converse-stream",
                                         .invoke_event = "bedrock converse invoke",
                                         .stream_event = "bedrock converse stream",
                                         .stream_status_prefix = "bedrock converse stream ",
                                         .build_request = &BedrockConverseChat::build_request,
                                         .parse_reply = &BedrockConverseChat::parse_reply,
                                         .decode_stream = &BedrockConverseChat::decode_stream};

}  // namespace

BedrockConverseChat::BedrockConverseChat(BedrockChatConfig config)
    : BedrockChatModel(std::move(config), kConverse) {}

}  // namespace tarnwick::providers::bedrock
