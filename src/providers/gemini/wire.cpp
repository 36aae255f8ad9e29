/*
 * Converts pieces of reply JSON into core types for both whole replies and streamed chunks,
 * keeping no state, so callers supply a call's position themselves.
 */
#include "wire.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick::providers::gemini {

core::ToolCall tool_call_from(const core::Json& function_call, std::size_t position) {
  core::ToolCall call;
  call.id = "gemini-" + std::to_string(position);
  // A missing name or missing args is not an error: the field keeps the default of a new ToolCall.
  if (const std::string* name = common::json_string(function_call, "name")) call.name = *name;
  if (const core::Json* args = common::json_member(function_call, "args")) call.arguments = *args;
  return call;
}

core::Usage usage_from(const core::Json& metadata) {
  core::Usage usage;
  usage.prompt = common::token_count(metadata, "promptTokenCount");
  usage.completion = common::token_count(metadata, "candidatesTokenCount");
  usage.total = common::token_count(metadata, "totalTokenCount");
  return usage;
}

// The match is exact and case-sensitive, so an unfamiliar reason, or "stop" in lower case, gives
// kOther instead of failing.
core::FinishReason finish_reason_from(std::string_view reason) noexcept {
  if (reason == "STOP") return core::FinishReason::kStop;
  if (reason == "MAX_TOKENS") return core::FinishReason::kLength;
  if (reason == "SAFETY") return core::FinishReason::kContentFilter;
  return core::FinishReason::kOther;
}

}  // namespace tarnwick::providers::gemini
