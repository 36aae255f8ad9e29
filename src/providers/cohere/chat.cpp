// The Chat v2 client: its wire, the request as a JSON tree and the reply
// read into a response (text, tool calls, usage).
#include "tarnwick/providers/cohere/chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/cohere/chat_stream.hpp"
#include "tarnwick/trace/trace.hpp"
#include "wire.hpp"

namespace tarnwick::providers::cohere {
namespace {

using core::Json;
using common::json_member;
using common::json_string;

// Connects the shared chat machinery to CohereChat. It holds a reference, not a copy, so the chat
// must outlive it and stay at the same address; settings are read from the chat when a call needs
// them.
class CohereWire final : public common::ChatWire {
 public:
  explicit CohereWire(const CohereChat& chat) : chat_(chat) {}

  const std::shared_ptr<const common::OnRequestHook>& on_request() const override { return chat_.config().on_request; }
  Json build_body(std::span<const core::Message> messages, const core::ChatOptions& options,
                  bool stream) const override {
    return chat_.build_request(messages, options, stream);
  }
  // Whole and streamed calls share one path; the "stream" field of the body tells them apart.
  std::string endpoint(bool) const override { return cohere::endpoint(chat_.config().base_url, "/v2/chat"); }
  std::vector<http::Header> request_headers(std::string_view, bool) const override {
    return cohere::request_headers(chat_.config().api_key);
  }
  void trace_call(bool stream) const override {
    if (!stream) TARNWICK_DEBUG("tarnwick_providers_cohere", "cohere invoke", {"model", chat_.config().model});
  }
  core::ChatResponse parse_reply_json(const Json& reply) const override {
    return CohereChat::parse_reply(reply, chat_.config().model);
  }
  std::unique_ptr<core::ChatEventStream> stream_over(http::ReplyStream reply,
                                                     const common::ProviderTransport& transport) const override {
    // Each stream gets a decoder of its own, since a decoder gathers the state of one reply.
    return common::decoded_stream(std::move(reply), std::make_unique<CohereStreamDecoder>(chat_.config().model),
                                  transport);
  }

 private:
  const CohereChat& chat_;
};

// Only an assistant message with tool calls needs more than a role and text, so it leaves the
// switch and is built below. A tool message without a call id is sent with an empty one.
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
    // Arguments are sent as JSON text inside a string, so {"a":1} goes out as "{\"a\":1}".
    calls.push_back({{"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", core::to_json_text(*call.arguments)}}}});
  }
  // Beside tool calls the message's text travels as "tool_plan" instead of "content".
  return {{"role", "assistant"}, {"tool_calls", std::move(calls)}, {"tool_plan", message.text()}};
}

// Content may be a plain string or an array of parts. From an array the text parts are joined
// without a separator and other parts are skipped; missing content or another type gives empty
// text.
std::string reply_text(const Json& message) {
  const Json* content = json_member(message, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (!content->is_array()) return text;
  for (const Json& part : *content) {
    const std::string* type = json_string(part, "type");
    const std::string* piece = json_string(part, "text");
    if (type != nullptr && *type == "text" && piece != nullptr) text += *piece;
  }
  return text;
}

// Argument text that is not JSON, or arguments that are no text, give null.
Json parsed_arguments(const Json* arguments) {
  if (arguments == nullptr || !arguments->is_string()) return nullptr;
  try {
    return core::parse_json(arguments->get_ref<const std::string&>());
  } catch (const core::JsonError&) {
    return nullptr;
  }
}

// Calls turn a normal end into ToolCalls, so "COMPLETE" with one call is ToolCalls and without
// calls is Stop. Running out of tokens stays Length even when calls were made, which tells the
// caller that the reply was cut short.
core::FinishReason finish_reason_of(std::string_view reason, bool made_tool_calls) {
  if (reason == "COMPLETE" || reason == "complete" || reason == "STOP_SEQUENCE") {
    return made_tool_calls ? core::FinishReason::kToolCalls : core::FinishReason::kStop;
  }
  if (reason == "MAX_TOKENS" || reason == "max_tokens") return core::FinishReason::kLength;
  if (reason == "TOOL_CALL" || reason == "tool_call") return core::FinishReason::kToolCalls;
  return core::FinishReason::kOther;
}

}  // namespace

// The base is initialized before config_, so its arguments are read from the parameter before that
// is moved from. The wire receives *this while config_ does not exist yet, so its constructor may
// only bind the reference and must not read any settings.
CohereChat::CohereChat(CohereChatConfig config)
    : JsonChatModel(config.timeout, config.base_url, {config.api_key}, std::make_unique<CohereWire>(*this)),
      config_(std::move(config)) {}

// System messages stay in their place among the others. Options that are not set are left out of
// the body, which leaves their defaults to the service.
Json CohereChat::build_request(std::span<const core::Message> messages, const core::ChatOptions& options,
                               bool stream) const {
  Json body = Json::object();
  body["model"] = config_.model;
  Json wire_messages = Json::array();
  for (const core::Message& message : messages) wire_messages.push_back(message_object(message));
  body["messages"] = std::move(wire_messages);
  body["stream"] = stream;
  if (options.temperature) body["temperature"] = common::widened(*options.temperature);
  // The Chat v2 API calls this setting "p".
  if (options.top_p) body["p"] = common::widened(*options.top_p);
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (options.stop) body["stop_sequences"] = *options.stop;
  if (!options.tools.empty()) body["tools"] = common::function_tools(options.tools);
  return body;
}

// Only a missing "message" throws; other absent fields leave their part of the response empty or
// at its default.
core::ChatResponse CohereChat::parse_reply(const Json& reply, std::string_view model) {
  const Json* message = json_member(reply, "message");
  if (message == nullptr) throw core::Error::provider("cohere: missing `message`");
  std::vector<core::ToolCall> tool_calls;
  if (const Json* calls = common::json_array(*message, "tool_calls")) {
    // Each element yields a call, even without an id or a function, so the calls match the reply
    // in number and order.
    for (const Json& element : *calls) {
      core::ToolCall call;
      if (const std::string* id = json_string(element, "id")) call.id = *id;
      const Json* function = json_member(element, "function");
      if (const std::string* name = function != nullptr ? json_string(*function, "name") : nullptr) call.name = *name;
      call.arguments = parsed_arguments(function != nullptr ? json_member(*function, "arguments") : nullptr);
      tool_calls.push_back(std::move(call));
    }
  }
  core::ChatResponse response;
  const std::string* reason = json_string(reply, "finish_reason");
  // Must run before the calls are moved into the message below, since it asks whether there are
  // any. A missing reason counts as "complete" and so ends as Stop or ToolCalls.
  response.finish_reason = finish_reason_of(reason != nullptr ? *reason : "complete", !tool_calls.empty());
  const Json* usage = common::json_object(reply, "usage");
  // The counts come from "usage.tokens", and the total is their sum: 10 in and 5 out give 15.
  // Without that object the usage keeps its defaults.
  if (const Json* tokens = usage != nullptr ? common::json_object(*usage, "tokens") : nullptr) {
    response.usage.prompt = common::token_count(*tokens, "input_tokens");
    response.usage.completion = common::token_count(*tokens, "output_tokens");
    response.usage.total = response.usage.prompt + response.usage.completion;
  }
  response.message = common::assistant_message(reply_text(*message), std::move(tool_calls));
  response.model = std::string(model);
  return response;
}

}  // namespace tarnwick::providers::cohere
