// A generateContent reply read into a response. Apart from the request and
// the client, so that a change to one recompiles a third of the JSON work.
#include "tarnwick/providers/gemini/chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"
#include "wire.hpp"

namespace tarnwick::providers::gemini {
namespace {

using core::Json;
using common::json_member;
using common::json_string;

}  // namespace

// Only the first candidate is read, and the candidate list is the one thing the reply must have.
// Without content or parts the message has empty text and no calls, and without usageMetadata the
// counts keep their defaults.
core::ChatResponse GeminiChat::parse_reply(const Json& reply, std::string_view model) {
  const Json* candidates = common::json_array(reply, "candidates");
  if (candidates == nullptr || candidates->empty()) throw core::Error::provider("gemini: no candidates");
  const Json& candidate = candidates->front();
  std::string text;
  std::vector<core::ToolCall> tool_calls;
  const Json* content = common::json_object(candidate, "content");
  if (const Json* parts = content != nullptr ? common::json_array(*content, "parts") : nullptr) {
    for (const Json& part : *parts) {
      if (!part.is_object()) continue;
      if (const std::string* piece = json_string(part, "text")) text += *piece;
      if (const Json* function_call = json_member(part, "functionCall")) {
        // The position is the number of calls gathered so far, so the first call gets the id
        // gemini-0 and the next gemini-1, whatever text parts lie between them.
        tool_calls.push_back(tool_call_from(*function_call, tool_calls.size()));
      }
    }
  }
  core::ChatResponse response;
  const std::string* reason = json_string(candidate, "finishReason");
  response.finish_reason = finish_reason_from(reason != nullptr ? *reason : "STOP");
  // Only a plain stop becomes kToolCalls: a call that comes with MAX_TOKENS stays kLength. The
  // test has to come before tool_calls is moved into the message.
  if (response.finish_reason == core::FinishReason::kStop && !tool_calls.empty()) {
    response.finish_reason = core::FinishReason::kToolCalls;
  }
  if (const Json* metadata = common::json_object(reply, "usageMetadata")) response.usage = usage_from(*metadata);
  response.message = common::assistant_message(std::move(text), std::move(tool_calls));
  response.model = std::string(model);
  return response;
}

}  // namespace tarnwick::providers::gemini
