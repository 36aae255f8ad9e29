/*
 * Small conversions between JSON and the core types, used when requests are built and replies are
 * read. The readers are lenient: a bad count becomes 0, argument text that does not parse becomes
 * a string, and unreadable event data becomes nullopt, so one odd member does not fail a whole
 * reply. StreamedToolCall is the only type with state; its pieces are joined by the caller and
 * then turned into a call by take.
 */
#include "tarnwick/providers/common/provider_wire.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace tarnwick::providers::common {

std::uint32_t token_count(const core::Json& object, std::string_view key) {
  const core::Json* value = json_member(object, key);
  if (value == nullptr || !value->is_number_unsigned()) return 0;
  // The cast keeps the value modulo 2^32: 4294967301 becomes 5.
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

core::Usage messages_usage(const core::Json& usage) {
  core::Usage counts;
  counts.prompt = token_count(usage, "input_tokens");
  counts.completion = token_count(usage, "output_tokens");
  counts.cache_creation = token_count(usage, "cache_creation_input_tokens");
  counts.cache_read = token_count(usage, "cache_read_input_tokens");
  // The cache counts stay out of the total: 100 input, 20 output and 50 cache-read tokens give
  // 120.
  counts.total = counts.prompt + counts.completion;
  return counts;
}

core::Json function_tools(std::span<const core::ToolSchema> tools) {
  // An explicit array, so that no tools give [] and not null.
  core::Json list = core::Json::array();
  for (const core::ToolSchema& tool : tools) {
    list.push_back({{"type", "function"},
                    {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", *tool.parameters}}}});
  }
  return list;
}

core::Json widened(float value) {
  // JSON has no spelling for infinities or NaN.
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

core::Message assistant_message(std::string text, std::vector<core::ToolCall> tool_calls) {
  core::Message message;
  message.role = core::Role::kAssistant;
  if (!text.empty()) message.content.push_back(core::ContentPart::from_text(std::move(text)));
  message.tool_calls = std::move(tool_calls);
  return message;
}

core::Json arguments_or_text(std::string text) {
  try {
    return core::parse_json(text);
  } catch (const core::JsonError&) {
    // The parse only read `text`, so it is still whole here and can be moved. The text 12 becomes
    // a number, while a cut-off {"a": becomes a string.
    return core::Json(std::move(text));
  }
}

core::ToolCall StreamedToolCall::take() {
  core::ToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  // Empty text is not parsed; it would fail and come back as an empty string instead of null
  // arguments.
  if (!arguments.empty()) call.arguments = arguments_or_text(std::move(arguments));
  arguments.clear();
  return call;
}

std::optional<core::Json> parse_event_data(std::string_view data) {
  // "[DONE]" is not valid JSON and would end as nullopt anyway; testing for it first avoids a
  // throw.
  if (data == "[DONE]") return std::nullopt;
  try {
    return core::parse_json(data);
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
}

void call_hook(const std::shared_ptr<const OnRequestHook>& hook, std::string_view model, const core::Json& body) {
  // Both tests are needed: the pointer may be null, and calling an empty std::function throws.
  if (hook && *hook) (*hook)(model, body);
}

std::string identity_field(const std::optional<std::string>& value) { return value ? "=" + *value : std::string(); }

// Zero gives "=0", distinct from the empty text of an absent value.
std::string identity_field(const std::optional<std::uint64_t>& value) {
  return value ? "=" + std::to_string(*value) : std::string();
}

}  // namespace tarnwick::providers::common
