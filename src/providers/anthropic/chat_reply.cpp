// A Messages reply read into a response: text, thinking, tool calls and the
// submitted structured output. Apart from the request and the client, each
// about as costly to compile.
#include "tarnwick/providers/anthropic/chat.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::anthropic {
namespace {

using core::Json;
using common::json_member;
using common::json_string;

// Stop reasons not named here give kOther, so a new one from the service is reported and not
// rejected.
core::FinishReason finish_reason_of(std::string_view stop_reason, bool made_tool_calls) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence") return core::FinishReason::kStop;
  if (stop_reason == "max_tokens") return core::FinishReason::kLength;
  if (stop_reason == "tool_use") return made_tool_calls ? core::FinishReason::kToolCalls : core::FinishReason::kStop;
  return core::FinishReason::kOther;
}

// Blocks are told apart by the newline alone. An empty first piece leaves no blank line, because
// the test looks at the text gathered so far.
void append_thinking(std::string& thinking, std::string_view piece) {
  if (!thinking.empty()) thinking.push_back('\n');
  thinking.append(piece);
}

}  // namespace

core::ChatResponse AnthropicChat::parse_reply(const Json& reply, std::string_view model) {
  const Json* blocks = common::json_array(reply, "content");
  // A missing "content" array is the one shape of reply rejected here. An empty array is accepted
  // and gives an empty text.
  if (blocks == nullptr) throw core::Error::provider("missing content blocks");
  std::string text;
  std::string thinking;
  std::vector<core::ToolCall> tool_calls;
  std::optional<Json> submitted;
  for (const Json& block : *blocks) {
    const std::string* type = json_string(block, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      // Text blocks are joined with nothing between them: "Hel" and "lo" give "Hello".
      if (const std::string* piece = json_string(block, "text")) text += *piece;
    } else if (*type == "thinking") {
      if (const std::string* piece = json_string(block, "thinking")) append_thinking(thinking, *piece);
    } else if (*type == "redacted_thinking") {
      // Redacted thinking has no readable text, so a marker holds its place among the other
      // pieces.
      append_thinking(thinking, "[redacted]");
    } else if (*type == "tool_use") {
      const std::string* name = json_string(block, "name");
      const Json* input = json_member(block, "input");
      // A call without "input" gets JSON null as its arguments, not an empty object.
      Json arguments = input != nullptr ? *input : Json(nullptr);
      if (name != nullptr && *name == kSubmitResponseTool) {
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
  // The test is whether a submission was made, not what it holds, so even a null input replaces
  // the text.
  if (submitted) text = core::to_json_text(*submitted);
  // Thinking "T" with the answer "A" becomes "[thinking]\nT\n[/thinking]\nA". Without thinking the
  // text stays as it is.
  if (!thinking.empty()) text = "[thinking]\n" + thinking + "\n[/thinking]\n" + text;

  core::ChatResponse response;
  const std::string* stop_reason = json_string(reply, "stop_reason");
  // For "tool_use" with only a submission, tool_calls is empty and the reason becomes kStop.
  response.finish_reason = finish_reason_of(stop_reason != nullptr ? *stop_reason : "end_turn", !tool_calls.empty());
  if (const Json* usage = common::json_object(reply, "usage")) response.usage = common::messages_usage(*usage);
  response.message = common::assistant_message(std::move(text), std::move(tool_calls));
  response.model = std::string(model);
  return response;
}

}  // namespace tarnwick::providers::anthropic
