// BedrockChat over InvokeModel: the request, an Anthropic message body as a
// JSON tree, and whole replies.
#include <nlohmann/json.hpp>

#include "event_stream_chat.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/providers/bedrock/stream.hpp"
#include "wire.hpp"

namespace tarnwick::providers::bedrock {
namespace {

using core::Json;

// Copied into a block wherever it is needed, so building a request leaves it unchanged. The nested
// braces make an object rather than an array because the inner pair begins with a string.
const Json kCacheMark = {{"type", "ephemeral"}};

Json text_block(std::string text) { return {{"text", std::move(text)}, {"type", "text"}}; }

// A URL is passed on as it stands and base64 data keeps its text and media type; nothing is
// fetched or encoded again here. The std::get relies on the source holding one of these two forms
// and throws std::bad_variant_access otherwise.
Json image_block(const core::ImageSource& source) {
  if (const auto* url = std::get_if<core::ImageSource::Url>(&source.value)) {
    return {{"source", {{"type", "url"}, {"url", url->url}}}, {"type", "image"}};
  }
  const auto& inline_data = std::get<core::ImageSource::Base64>(source.value);
  return {{"source", {{"data", inline_data.data}, {"media_type", inline_data.media_type}, {"type", "base64"}}},
          {"type", "image"}};
}

// Every branch yields at least one block: a tool message gives one, an assistant message with
// calls gives one per call, and a message without parts counts as all text and gives a single text
// block. The cache mark at the end depends on this, since back() on an empty array is undefined.
Json content_blocks(const core::Message& message) {
  Json blocks = Json::array();
  if (message.role == core::Role::kTool) {
    blocks.push_back({{"content", message.text()},
                      {"tool_use_id", message.tool_call_id.value_or("")},
                      {"type", "tool_result"}});
  } else if (message.role == core::Role::kAssistant && !message.tool_calls.empty()) {
    // Text precedes the calls and is left out when empty, so a message with two calls and no text
    // gives exactly two blocks.
    if (std::string text = message.text(); !text.empty()) blocks.push_back(text_block(std::move(text)));
    for (const core::ToolCall& call : message.tool_calls) {
      // The arguments go in as a JSON value, not as JSON text inside a string.
      blocks.push_back({{"id", call.id}, {"input", *call.arguments}, {"name", call.name}, {"type", "tool_use"}});
    }
  } else {
    bool is_all_text = true;
    for (const core::ContentPart& part : message.content) is_all_text = is_all_text && part.is_text();
    if (is_all_text) {
      blocks.push_back(text_block(message.text()));
    } else {
      // With an image among the parts each part gets its own block, which keeps the order of text
      // and images.
      for (const core::ContentPart& part : message.content) {
        if (const std::string* text = part.text_if()) {
          blocks.push_back(text_block(*text));
        } else {
          blocks.push_back(image_block(std::get<core::ContentPart::Image>(part.value).source));
        }
      }
    }
  }
  // The mark goes on the last block so that the cached prefix covers the whole message.
  if (message.cache) blocks.back()["cache_control"] = kCacheMark;
  return blocks;
}

// The whole-reply table: "stop_sequence" ends as Stop here.
core::FinishReason finish_reason_from(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return core::FinishReason::kStop;
  if (reason == "tool_use") return core::FinishReason::kToolCalls;
  if (reason == "max_tokens") return core::FinishReason::kLength;
  return core::FinishReason::kOther;
}

}  // namespace

// The body carries neither the model nor a streaming flag: the model id is part of the request
// path, and the path's suffix selects a whole or a streamed reply. max_tokens is written for every
// request, from the default when the options give none, because the Messages format requires it.
Json BedrockChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                                std::uint32_t default_max_tokens) {
  Json body = Json::object();
  body["anthropic_version"] = "bedrock-2023-05-31";
  body["max_tokens"] = options.max_tokens.value_or(default_max_tokens);
  Json wire_messages = Json::array();
  Json system = Json::array();
  for (const core::Message& message : messages) {
    // System messages leave the conversation and gather in their own array, keeping their order
    // but not their place. System A, user, system B gives two system blocks and one message. An
    // empty one is dropped together with its cache mark.
    if (message.role == core::Role::kSystem) {
      std::string text = message.text();
      if (text.empty()) continue;
      Json block = text_block(std::move(text));
      if (message.cache) block["cache_control"] = kCacheMark;
      system.push_back(std::move(block));
      continue;
    }
    // The format has no tool role, so tool results travel in user messages.
    const char* role = message.role == core::Role::kAssistant ? "assistant" : "user";
    wire_messages.push_back({{"content", content_blocks(message)}, {"role", role}});
  }
  body["messages"] = std::move(wire_messages);
  if (!system.empty()) body["system"] = std::move(system);
  if (options.temperature) body["temperature"] = common::widened(*options.temperature);
  if (options.top_p) body["top_p"] = common::widened(*options.top_p);
  if (options.stop) body["stop_sequences"] = *options.stop;
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const core::ToolSchema& tool : options.tools) {
      tools.push_back({{"description", tool.description}, {"input_schema", *tool.parameters}, {"name", tool.name}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

// Joins the text blocks without a separator and collects the tool calls in reply order; blocks of
// other types are skipped. An empty content array is accepted, while an absent one throws.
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
  // A reply without a stop reason is read as "end_turn" and so finishes as Stop, even if it holds
  // tool calls.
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

// What sets InvokeModel apart for the shared base class: the path suffixes of both kinds of call,
// the labels, and the functions that build and read them. Designated initializers must stay in the
// declaration order of BedrockOperations.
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
