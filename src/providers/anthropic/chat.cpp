// The Messages client: its wire, the request as a JSON tree (the
// conversation's content blocks, the system prompt, the tools) and the reply
// read into a response (text, thinking, tool calls and the submitted
// structured output).
#include "tarnwick/providers/anthropic/chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/anthropic/chat_stream.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::providers::anthropic {
namespace {

using core::Json;
using common::json_member;
using common::json_string;

// Adapts one AnthropicChat to the ChatWire interface. Its overrides read the chat's config or
// forward to build_request and parse_reply, so the wire has no state beyond the reference. A whole
// JSON reply leaves through parse_reply_json, an event stream through stream_over.
class AnthropicWire final : public common::ChatWire {
 public:
  // Stores the reference and must not read through it here: this runs while the chat's base class
  // is still being built, before config_ exists.
  explicit AnthropicWire(const AnthropicChat& chat) : chat_(chat) {}

  // The returned reference points into the chat's config, so it lasts only as long as the chat
  // does.
  const std::shared_ptr<const common::OnRequestHook>& on_request() const override { return chat_.config().on_request; }
  Json build_body(std::span<const core::Message> messages, const core::ChatOptions& options,
                  bool stream) const override {
    return chat_.build_request(messages, options, stream);
  }
  // The flag is ignored because whole and streamed calls share one URL; the "stream" member of the
  // body tells the service which is wanted.
  std::string endpoint(bool) const override { return chat_.config().base_url + "/messages"; }
  std::vector<http::Header> request_headers(std::string_view, bool) const override {
    return {{"x-api-key", chat_.config().api_key, true}, {"anthropic-version", chat_.config().anthropic_version, false}};
  }
  void trace_call(bool stream) const override {
    if (!stream) TARNWICK_DEBUG("tarnwick_providers_anthropic", "anthropic invoke", {"model", chat_.config().model});
  }
  // The response carries the configured model name, not the "model" member of the reply.
  core::ChatResponse parse_reply_json(const Json& reply) const override {
    return AnthropicChat::parse_reply(reply, chat_.config().model);
  }
  // Each reply needs a fresh decoder, since a decoder accumulates the text, calls and token counts
  // of one stream. It takes its own copy of the model name.
  std::unique_ptr<core::ChatEventStream> stream_over(http::ReplyStream reply,
                                                     const common::ProviderTransport& transport) const override {
    return common::decoded_stream(std::move(reply), std::make_unique<AnthropicStreamDecoder>(chat_.config().model),
                                  transport);
  }

 private:
  const AnthropicChat& chat_;
};

// A message's content blocks as the Messages API takes them: text, images,
// tool calls and results.
Json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

// A source that is not a URL is taken as Base64. std::get would throw std::bad_variant_access on
// another alternative, so a new kind of source needs its own branch.
Json image_block(const core::ImageSource& source) {
  if (const auto* url = std::get_if<core::ImageSource::Url>(&source.value)) {
    return {{"type", "image"}, {"source", {{"type", "url"}, {"url", url->url}}}};
  }
  const auto& inline_data = std::get<core::ImageSource::Base64>(source.value);
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", inline_data.media_type}, {"data", inline_data.data}}}};
}

// Every path returns at least one block, which build_request relies on when it calls
// content.back() for a cached message.
Json content_of(const core::Message& message) {
  Json blocks = Json::array();
  if (message.role == core::Role::kAssistant && !message.tool_calls.empty()) {
    // Empty text gets no block when there are calls to send: "" with two calls gives just two
    // tool_use blocks. Text that is present goes before the calls.
    if (std::string text = message.text(); !text.empty()) blocks.push_back(text_block(std::move(text)));
    for (const core::ToolCall& call : message.tool_calls) {
      blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", *call.arguments}});
    }
    return blocks;
  }
  if (message.role == core::Role::kTool) {
    blocks.push_back(
        {{"type", "tool_result"}, {"tool_use_id", message.tool_call_id.value_or("")}, {"content", message.text()}});
    return blocks;
  }
  bool has_image = false;
  // One non-text part changes the form of the whole message. Text, image, text becomes three
  // blocks in that order, while a message of text alone becomes a single block.
  for (const core::ContentPart& part : message.content) has_image = has_image || !part.is_text();
  if (!has_image) {
    blocks.push_back(text_block(message.text()));
    return blocks;
  }
  for (const core::ContentPart& part : message.content) {
    if (const std::string* text = part.text_if()) {
      blocks.push_back(text_block(*text));
    } else {
      blocks.push_back(image_block(std::get<core::ContentPart::Image>(part.value).source));
    }
  }
  return blocks;
}

// Changes the block in place, which must be a JSON object. The service caches the prompt up to and
// including a marked block, so the mark belongs on the last block of a message.
void mark_for_cache(Json& block) { block["cache_control"] = {{"type", "ephemeral"}}; }

constexpr std::string_view kSubmitResponseDescription =
    "Submit your final response. Always call this \xE2\x80\x94 never reply with plain text.";

// The schema of a "json_schema" response format, or null when the format asks
// for no structured output.
std::optional<Json> submitted_schema(const std::optional<core::BoxedJson>& response_format) {
  // For {"type": "json_schema", "json_schema": {"name": "n", "schema": S}} the result is S.
  // Without the inner "schema" the whole "json_schema" value is taken as the schema, and without
  // that too the result is {"type": "object"}, which admits any object.
  if (!response_format) return std::nullopt;
  const Json& format = **response_format;
  const std::string* type = json_string(format, "type");
  if (type == nullptr || *type != "json_schema") return std::nullopt;
  const Json* json_schema = json_member(format, "json_schema");
  if (json_schema == nullptr) return Json{{"type", "object"}};
  if (const Json* schema = json_member(*json_schema, "schema")) return *schema;
  return *json_schema;
}

// A "tool_use" stop counts as kToolCalls only if calls remain for the caller to run. When the
// model called just the submit tool, the caller sees a plain kStop.
core::FinishReason finish_reason_of(std::string_view stop_reason, bool made_tool_calls) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence") return core::FinishReason::kStop;
  if (stop_reason == "max_tokens") return core::FinishReason::kLength;
  if (stop_reason == "tool_use") return made_tool_calls ? core::FinishReason::kToolCalls : core::FinishReason::kStop;
  return core::FinishReason::kOther;
}

// Puts a newline between pieces but none before the first: "a" then "b" gives "a\nb".
void append_thinking(std::string& thinking, std::string_view piece) {
  if (!thinking.empty()) thinking.push_back('\n');
  thinking.append(piece);
}

}  // namespace

// The base is initialized before config_, so its arguments are read from config while it is still
// whole; the move comes after. The wire gets *this only to keep the reference.
AnthropicChat::AnthropicChat(AnthropicChatConfig config)
    : JsonChatModel(config.timeout, config.base_url, {config.api_key}, std::make_unique<AnthropicWire>(*this)),
      config_(std::move(config)) {}

Json AnthropicChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                                  bool stream) const {
  Json body = Json::object();
  body["model"] = config_.model;
  body["max_tokens"] = options.max_tokens.value_or(config_.max_tokens);
  Json conversation = Json::array();
  Json system = Json::array();
  for (const core::Message& message : messages) {
    // System messages leave the conversation, since the Messages API takes them in a separate
    // "system" member. System A, user B, system C gives "system" [A, C] and "messages" [B].
    if (message.role == core::Role::kSystem) {
      std::string text = message.text();
      if (text.empty()) continue;
      system.push_back(text_block(std::move(text)));
      if (message.cache) mark_for_cache(system.back());
      continue;
    }
    Json content = content_of(message);
    if (message.cache) mark_for_cache(content.back());
    // The API knows only the roles "user" and "assistant", and tool results must come from the
    // user side.
    const bool as_user = message.role == core::Role::kUser || message.role == core::Role::kTool;
    conversation.push_back({{"role", as_user ? "user" : "assistant"}, {"content", std::move(content)}});
  }
  body["messages"] = std::move(conversation);
  body["stream"] = stream;
  if (!system.empty()) body["system"] = std::move(system);
  // Optional settings are written only when given, so the service's own defaults hold for the
  // rest.
  if (options.temperature) body["temperature"] = common::widened(*options.temperature);
  if (options.top_p) body["top_p"] = common::widened(*options.top_p);
  if (options.stop) body["stop_sequences"] = *options.stop;
  if (config_.thinking_budget) body["thinking"] = {{"type", "enabled"}, {"budget_tokens", *config_.thinking_budget}};
  Json tools = Json::array();
  for (const core::ToolSchema& tool : options.tools) {
    tools.push_back({{"name", tool.name}, {"description", tool.description}, {"input_schema", *tool.parameters}});
  }
  // The submit tool goes after the caller's tools, and tool_choice then forces the model to call
  // it, which is what makes the reply follow the schema.
  if (std::optional<Json> schema = submitted_schema(options.response_format)) {
    tools.push_back(
        {{"name", kSubmitResponseTool}, {"description", kSubmitResponseDescription}, {"input_schema", std::move(*schema)}});
    body["tool_choice"] = {{"type", "tool"}, {"name", kSubmitResponseTool}};
  }
  if (!tools.empty()) body["tools"] = std::move(tools);
  return body;
}

core::ChatResponse AnthropicChat::parse_reply(const Json& reply, std::string_view model) {
  const Json* blocks = common::json_array(reply, "content");
  if (blocks == nullptr) throw core::Error::provider("missing content blocks");
  std::string text;
  std::string thinking;
  std::vector<core::ToolCall> tool_calls;
  std::optional<Json> submitted;
  for (const Json& block : *blocks) {
    const std::string* type = json_string(block, "type");
    // A block without a string "type", or with a type not handled below, is skipped and does not
    // fail the reply.
    if (type == nullptr) continue;
    if (*type == "text") {
      if (const std::string* piece = json_string(block, "text")) text += *piece;
    } else if (*type == "thinking") {
      if (const std::string* piece = json_string(block, "thinking")) append_thinking(thinking, *piece);
    } else if (*type == "redacted_thinking") {
      append_thinking(thinking, "[redacted]");
    } else if (*type == "tool_use") {
      const std::string* name = json_string(block, "name");
      const Json* input = json_member(block, "input");
      Json arguments = input != nullptr ? *input : Json(nullptr);
      if (name != nullptr && *name == kSubmitResponseTool) {
        // A submission never reaches tool_calls. If the model submits more than once, the last one
        // wins.
        submitted = std::move(arguments);
        continue;
      }
      core::ToolCall call;
      if (const std::string* id = json_string(block, "id")) call.id = *id;
      if (name != nullptr) call.name = *name;
      call.arguments = std::move(arguments);
      tool_calls.push_back(std::move(call));
    }
  }
  // The submitted JSON replaces any text blocks. This has to happen before the thinking is put in
  // front, or the thinking would be overwritten.
  if (submitted) text = core::to_json_text(*submitted);
  if (!thinking.empty()) text = "[thinking]\n" + thinking + "\n[/thinking]\n" + text;

  core::ChatResponse response;
  const std::string* stop_reason = json_string(reply, "stop_reason");
  // Must run before tool_calls is moved into the message below, because it asks whether any calls
  // were made. A reply without a stop reason counts as "end_turn".
  response.finish_reason = finish_reason_of(stop_reason != nullptr ? *stop_reason : "end_turn", !tool_calls.empty());
  if (const Json* usage = common::json_object(reply, "usage")) response.usage = common::messages_usage(*usage);
  response.message = common::assistant_message(std::move(text), std::move(tool_calls));
  response.model = std::string(model);
  return response;
}

}  // namespace tarnwick::providers::anthropic
