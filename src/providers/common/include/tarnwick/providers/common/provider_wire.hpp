// Pieces of JSON wire handling that every model provider shares: lenient
// member lookups, token counts, widened options, the reply message, the
// request hook, and the parts of a URL a provider builds from its settings.
//
// All functions are pure (call_hook runs the caller's hook) and may run on
// any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/provider_transport.hpp"

namespace tarnwick::providers::common {

// The member `key` of `object`, or null when `object` is not an object or
// has no such member.
const core::Json* json_member(const core::Json& object, std::string_view key);
// The member `key` when it is a string; null otherwise.
const std::string* json_string(const core::Json& object, std::string_view key);
// The member `key` when it is an object; null otherwise.
const core::Json* json_object(const core::Json& object, std::string_view key);
// The member `key` when it is an array; null otherwise.
const core::Json* json_array(const core::Json& object, std::string_view key);

// The member `key` of `object` as a token count: a non-negative integer keeps
// its low 32 bits; anything else (absent, negative, fractional, not a number,
// `object` not an object) counts 0.
std::uint32_t token_count(const core::Json& object, std::string_view key);

// The counts of an Anthropic Messages "usage" object (spoken by Anthropic and
// by Bedrock's InvokeModel): input, output and the two cache counts; the
// total is input plus output.
core::Usage messages_usage(const core::Json& usage);

// The tool list as the function-calling services take it:
// [{"type": "function", "function": {"name", "description", "parameters"}}].
core::Json function_tools(std::span<const core::ToolSchema> tools);

// A single-precision option widened exactly to double precision (0.7 becomes
// 0.699999988079071); null when it is not finite.
core::Json widened(float value);

// The reply message every client builds: role assistant, one text part when
// `text` is not empty, the tool calls, nothing else.
core::Message assistant_message(std::string text, std::vector<core::ToolCall> tool_calls);

// Tool-call argument text assembled from a stream: its JSON value, or the
// text itself as a JSON string when it is not JSON.
core::Json arguments_or_text(std::string text);

// A tool call whose arguments arrive in pieces.
struct StreamedToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the pieces joined

  // The call, with arguments_or_text of the joined pieces, or null arguments
  // when none came. Leaves this call empty.
  core::ToolCall take();
};

// The data of one stream event as JSON, or nullopt for data that is not
// JSON (the "[DONE]" some services send included).
std::optional<core::Json> parse_event_data(std::string_view data);

// Runs the request hook, when there is one, with the model and the body.
void call_hook(const std::shared_ptr<const OnRequestHook>& hook, std::string_view model, const core::Json& body);

// `base_url` without its trailing slashes.
std::string_view without_trailing_slashes(std::string_view base_url);

// `value` percent-encoded so that it stays one path segment or one query
// value: every byte but the unreserved ones (letters, digits, "-", ".", "_",
// "~") becomes %XX.
std::string percent_encode(std::string_view value);

// One optional setting as a field of a cache identity (core::wrapped_identity):
// "" when absent, "=" and its text when set, so absent and empty differ.
std::string identity_field(const std::optional<std::string>& value);
std::string identity_field(const std::optional<std::uint64_t>& value);

// `text` with every occurrence of `secret`, as it is and percent-encoded,
// replaced by "[redacted]"; `text` unchanged when `secret` is empty.
std::string redact(std::string text, std::string_view secret);
// A credential shorter than this protects nothing, and replacing it would
// garble unrelated words of a text (a test's key "k").
inline constexpr std::size_t kShortestRedactedSecret = 8;
// redact for one credential, or `text` unchanged when the credential is
// shorter than kShortestRedactedSecret.
std::string redact_credential(std::string text, std::string_view credential);
// redact for each of `secrets`.
std::string redact_all(std::string text, std::span<const std::string> secrets);

}  // namespace tarnwick::providers::common
