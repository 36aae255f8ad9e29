// The Gemini chat model: its request (contents, system instruction,
// generation settings, tools), its reply read into a response, and the
// pieces of the wire format that the stream decoder shares (wire.hpp).
#include "tarnwick/providers/gemini/chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/providers/gemini/chat_stream.hpp"
#include "tarnwick/trace/trace.hpp"
#include "wire.hpp"

namespace tarnwick::providers::gemini {
namespace {

using core::Json;
using common::json_member;
using common::json_string;
using common::percent_encode;

// The single credential of either kind of sign-in. The constructor gives it to the transport as
// the secret to keep out of error texts.
std::string secret_of(const GeminiAuth& auth) {
  if (const auto* key = std::get_if<GeminiAuth::ApiKey>(&auth.value)) return key->api_key;
  return std::get<GeminiAuth::Vertex>(auth.value).access_token;
}

// Lets the shared JsonChatModel flow drive a GeminiChat: each step it asks for (body, URL,
// headers, reply, stream) is answered from the chat's configuration or by its own methods. It
// holds no request state, so concurrent calls can share it.
class GeminiWire final : public common::ChatWire {
 public:
  // Runs while the chat's base class is still being built, before the chat's config_ exists, so it
  // may only bind the reference and must not read through it.
  explicit GeminiWire(const GeminiChat& chat) : chat_(chat) {}

  const std::shared_ptr<const common::OnRequestHook>& on_request() const override { return chat_.config().on_request; }
  // The stream flag is ignored because the body is the same either way; endpoint makes the choice.
  Json build_body(std::span<const core::Message> messages, const core::ChatOptions& options, bool) const override {
    return chat_.build_request(messages, options);
  }
  std::string endpoint(bool stream) const override {
    return chat_.url(stream ? "streamGenerateContent" : "generateContent", stream);
  }
  // An API key travels in the URL (see GeminiChat::url), so only Vertex needs an authorization
  // header. The content type is added by the transport.
  std::vector<http::Header> request_headers(std::string_view, bool) const override {
    if (const auto* vertex = std::get_if<GeminiAuth::Vertex>(&chat_.config().auth.value)) {
      return {common::bearer_authorization(vertex->access_token)};
    }
    return {};
  }
  void trace_call(bool stream) const override {
    if (!stream) TARNWICK_DEBUG("tarnwick_providers_gemini", "gemini invoke", {"model", chat_.config().model});
  }
  core::ChatResponse parse_reply_json(const Json& reply) const override {
    return GeminiChat::parse_reply(reply, chat_.config().model);
  }
  std::unique_ptr<core::ChatEventStream> stream_over(http::ReplyStream reply,
                                                     const common::ProviderTransport& transport) const override {
    // The decoder takes the model name from the configuration, as parse_reply_json does; the
    // transport supplies the secrets that decoded_stream removes from error texts.
    return common::decoded_stream(std::move(reply), std::make_unique<GeminiStreamDecoder>(chat_.config().model),
                                  transport);
  }

 private:
  // The chat's base class owns this wire, so the reference is usable only between the construction
  // and destruction of the chat's own members.
  const GeminiChat& chat_;
};

Json text_part(std::string text) { return {{"text", std::move(text)}}; }

Json content_part(const core::ContentPart& part) {
  // Text is tried first; what is left must be an image, since std::get throws on any other
  // alternative. An image URL is passed by reference as file_data, Base64 data is embedded as
  // inline_data.
  if (const std::string* text = part.text_if()) return text_part(*text);
  const core::ImageSource& source = std::get<core::ContentPart::Image>(part.value).source;
  if (const auto* url = std::get_if<core::ImageSource::Url>(&source.value)) {
    return {{"file_data", {{"file_uri", url->url}}}};
  }
  const auto& inline_data = std::get<core::ImageSource::Base64>(source.value);
  return {{"inline_data", {{"data", inline_data.data}, {"mime_type", inline_data.media_type}}}};
}

// A tool result as the service takes it: the JSON value the text holds, or
// the text itself as a string.
Json tool_result(const std::string& text) {
  // The text 42 is sent as a number and {"ok":true} as an object, while sunny fails to parse and
  // is sent as a string.
  try {
    return core::parse_json(text);
  } catch (const core::JsonError&) {
    return text;
  }
}

// Maps one message to an entry of "contents". build_request takes system messages out beforehand;
// one passed here would fall to the default case and be sent with the role "model".
Json content_of(const core::Message& message) {
  Json parts = Json::array();
  switch (message.role) {
    case core::Role::kTool:
      // The result is tied to its call by function name alone, as no call id is written; a missing
      // name is sent as an empty string.
      parts.push_back({{"function_response", {{"name", message.name.value_or("")}, {"response", tool_result(message.text())}}}});
      return {{"role", "function"}, {"parts", std::move(parts)}};
    case core::Role::kAssistant:
      if (!message.tool_calls.empty()) {
        // Text goes before the calls, and is left out when empty so that a message made only of
        // calls has no blank part.
        if (std::string text = message.text(); !text.empty()) parts.push_back(text_part(std::move(text)));
        for (const core::ToolCall& call : message.tool_calls) {
          parts.push_back({{"function_call", {{"args", *call.arguments}, {"name", call.name}}}});
        }
        return {{"role", "model"}, {"parts", std::move(parts)}};
      }
      // An assistant message without calls is written part by part like a user message, and gets
      // the role "model" below.
      [[fallthrough]];
    default:
      for (const core::ContentPart& part : message.content) parts.push_back(content_part(part));
      return {{"role", message.role == core::Role::kUser ? "user" : "model"}, {"parts", std::move(parts)}};
  }
}

void add_response_format(const std::optional<core::BoxedJson>& response_format, Json& generation) {
  if (!response_format) return;
  const std::string* type = json_string(**response_format, "type");
  // Other types, "text" for example, leave the generation settings untouched.
  if (type == nullptr || (*type != "json_object" && *type != "json_schema")) return;
  generation["responseMimeType"] = "application/json";
  if (*type != "json_schema") return;
  if (const Json* json_schema = json_member(**response_format, "json_schema")) {
    const Json* schema = json_member(*json_schema, "schema");
    // {"json_schema": {"name": "n", "schema": S}} sends S; without an inner "schema" the whole
    // "json_schema" value is taken as the schema. If "json_schema" itself is absent, only the MIME
    // type is set.
    generation["responseSchema"] = schema != nullptr ? *schema : *json_schema;
  }
}

}  // namespace

// The base class is initialised first and copies what it needs from `config`, which is moved into
// config_ only afterwards. The wire receives *this before config_ exists, which works because its
// constructor only stores the reference.
GeminiChat::GeminiChat(GeminiChatConfig config)
    : JsonChatModel(config.timeout, config.base_url, {secret_of(config.auth)}, std::make_unique<GeminiWire>(*this)),
      config_(std::move(config)) {}

// For model m, an API key gives /v1beta/models/m:generateContent?key=K, and Vertex gives
// /v1/projects/P/locations/L/publishers/google/models/m:generateContent. Streaming with a key ends
// in :streamGenerateContent?alt=sse&key=K.
std::string GeminiChat::url(std::string_view method, bool stream) const {
  std::string url(common::without_trailing_slashes(config_.base_url));
  const auto* key = std::get_if<GeminiAuth::ApiKey>(&config_.auth.value);
  if (key != nullptr) {
    url += "/v1beta/models/";
  } else {
    const auto& vertex = std::get<GeminiAuth::Vertex>(config_.auth.value);
    url += "/v1/projects/" + percent_encode(vertex.project) + "/locations/" + percent_encode(vertex.location) +
           "/publishers/google/models/";
  }
  // Only the name is encoded; the colon that sets off the method is added literally.
  url += percent_encode(config_.model);
  url += ':';
  url += method;
  // Asks for server-sent events. It comes before the key, which is why the key's separator depends
  // on `stream`.
  if (stream) url += "?alt=sse";
  if (key != nullptr) url += (stream ? "&key=" : "?key=") + percent_encode(key->api_key);
  return url;
}

Json GeminiChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options) const {
  Json body = Json::object();
  Json contents = Json::array();
  std::string system;
  // Kept apart from system.empty() so that an empty first system message still counts: "" followed
  // by "B" gives a newline and then "B".
  bool has_system = false;
  for (const core::Message& message : messages) {
    if (message.role != core::Role::kSystem) {
      contents.push_back(content_of(message));
      continue;
    }
    // System messages are collected from anywhere in the conversation and joined by newlines,
    // while the others keep their order in "contents".
    if (has_system) system.push_back('\n');
    system += message.text();
    has_system = true;
  }
  body["contents"] = std::move(contents);
  // Skipped when the joined text is empty, as with a single blank system message.
  if (!system.empty()) body["system_instruction"] = {{"parts", Json::array({text_part(std::move(system))})}};

  Json generation = Json::object();
  if (options.max_tokens) generation["maxOutputTokens"] = *options.max_tokens;
  add_response_format(options.response_format, generation);
  if (options.stop) generation["stopSequences"] = *options.stop;
  // A value that is not finite is sent as null (see widened).
  if (options.temperature) generation["temperature"] = common::widened(*options.temperature);
  if (options.top_p) generation["topP"] = common::widened(*options.top_p);
  // Left out altogether when no option set anything, rather than sent as an empty object.
  if (!generation.empty()) body["generationConfig"] = std::move(generation);

  if (!options.tools.empty()) {
    Json declarations = Json::array();
    for (const core::ToolSchema& tool : options.tools) {
      declarations.push_back({{"description", tool.description}, {"name", tool.name}, {"parameters", *tool.parameters}});
    }
    // One tool entry holds all the declarations, not one entry per tool.
    body["tools"] = Json::array({{{"function_declarations", std::move(declarations)}}});
  }
  return body;
}

core::ChatResponse GeminiChat::parse_reply(const Json& reply, std::string_view model) {
  const Json* candidates = common::json_array(reply, "candidates");
  if (candidates == nullptr || candidates->empty()) throw core::Error::provider("gemini: no candidates");
  // Only the first candidate is read; any others are ignored.
  const Json& candidate = candidates->front();
  std::string text;
  std::vector<core::ToolCall> tool_calls;
  const Json* content = common::json_object(candidate, "content");
  // Missing content or parts is not an error: the reply then has empty text and no calls, but
  // still its finish reason and usage.
  if (const Json* parts = content != nullptr ? common::json_array(*content, "parts") : nullptr) {
    for (const Json& part : *parts) {
      if (!part.is_object()) continue;
      if (const std::string* piece = json_string(part, "text")) text += *piece;
      if (const Json* function_call = json_member(part, "functionCall")) {
        // The position counts calls, not parts, so a text part in front of the first call still
        // leaves that call with the id gemini-0.
        tool_calls.push_back(tool_call_from(*function_call, tool_calls.size()));
      }
    }
  }
  core::ChatResponse response;
  const std::string* reason = json_string(candidate, "finishReason");
  response.finish_reason = finish_reason_from(reason != nullptr ? *reason : "STOP");
  // "STOP" is also read when the reason is missing, so the calls themselves decide here. Another
  // reason is kept: a reply cut off by MAX_TOKENS stays kLength even with calls. This must come
  // before tool_calls is moved into the message.
  if (response.finish_reason == core::FinishReason::kStop && !tool_calls.empty()) {
    response.finish_reason = core::FinishReason::kToolCalls;
  }
  if (const Json* metadata = common::json_object(reply, "usageMetadata")) response.usage = usage_from(*metadata);
  response.message = common::assistant_message(std::move(text), std::move(tool_calls));
  // The configured name, not one read from the reply.
  response.model = std::string(model);
  return response;
}

core::ToolCall tool_call_from(const core::Json& function_call, std::size_t position) {
  core::ToolCall call;
  // The id is made from the position and is therefore unique only within one reply; a second reply
  // starts again at gemini-0.
  call.id = "gemini-" + std::to_string(position);
  if (const std::string* name = common::json_string(function_call, "name")) call.name = *name;
  if (const core::Json* args = common::json_member(function_call, "args")) call.arguments = *args;
  return call;
}

core::Usage usage_from(const core::Json& metadata) {
  core::Usage usage;
  usage.prompt = common::token_count(metadata, "promptTokenCount");
  usage.completion = common::token_count(metadata, "candidatesTokenCount");
  // Taken as the service reports it, not added up from the other two, so it may differ from their
  // sum.
  usage.total = common::token_count(metadata, "totalTokenCount");
  return usage;
}

core::FinishReason finish_reason_from(std::string_view reason) noexcept {
  if (reason == "STOP") return core::FinishReason::kStop;
  if (reason == "MAX_TOKENS") return core::FinishReason::kLength;
  if (reason == "SAFETY") return core::FinishReason::kContentFilter;
  // The comparison is exact, so an unknown reason or one in another case ends here instead of
  // failing the reply.
  return core::FinishReason::kOther;
}

}  // namespace tarnwick::providers::gemini
