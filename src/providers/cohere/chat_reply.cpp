// A Chat v2 reply read into a response: text, tool calls, usage. Apart from
// the client and its request, each about as costly to compile.
#include "tarnwick/providers/cohere/chat.hpp"

#include <nlohmann/json.hpp>

#include "wire.hpp"

namespace tarnwick::providers::cohere {
namespace {

using core::Json;
using common::json_member;
using common::json_string;

// Content may be a plain string or an array of parts. From an array, the parts of type "text" are
// joined with no separator, so "Hel", a part of another type and "lo" give "Hello". Missing
// content or another shape gives empty text rather than an error, as a reply that only calls tools
// may carry none.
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
    // Malformed argument text costs only the arguments: parse_reply still keeps the call, with its
    // id and name, and the rest of the reply.
    return nullptr;
  }
}

// A reply reported as complete that carries tool calls gives kToolCalls, so a caller can rely on
// the reason alone to know that tools must run. The length limit takes no account of the calls:
// "MAX_TOKENS" with one call stays kLength.
core::FinishReason finish_reason_of(std::string_view reason, bool made_tool_calls) {
  if (reason == "COMPLETE" || reason == "complete" || reason == "STOP_SEQUENCE") {
    return made_tool_calls ? core::FinishReason::kToolCalls : core::FinishReason::kStop;
  }
  if (reason == "MAX_TOKENS" || reason == "max_tokens") return core::FinishReason::kLength;
  if (reason == "TOOL_CALL" || reason == "tool_call") return core::FinishReason::kToolCalls;
  return core::FinishReason::kOther;
}

}  // namespace

core::ChatResponse CohereChat::parse_reply(const Json& reply, std::string_view model) {
  const Json* message = json_member(reply, "message");
  if (message == nullptr) throw core::Error::provider("cohere: missing `message`");
  std::vector<core::ToolCall> tool_calls;
  if (const Json* calls = common::json_array(*message, "tool_calls")) {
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
  // An absent reason counts as "complete", which gives kStop, or kToolCalls when calls were read.
  // This must come before tool_calls is moved into the message below, since it asks whether the
  // list is empty.
  response.finish_reason = finish_reason_of(reason != nullptr ? *reason : "complete", !tool_calls.empty());
  const Json* usage = common::json_object(reply, "usage");
  if (const Json* tokens = usage != nullptr ? common::json_object(*usage, "tokens") : nullptr) {
    response.usage.prompt = common::token_count(*tokens, "input_tokens");
    response.usage.completion = common::token_count(*tokens, "output_tokens");
    // The total is computed here and not read from the reply: 12 input and 5 output tokens give
    // 17.
    response.usage.total = response.usage.prompt + response.usage.completion;
  }
  response.message = common::assistant_message(reply_text(*message), std::move(tool_calls));
  response.model = std::string(model);
  return response;
}

}  // namespace tarnwick::providers::cohere
