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
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/service/redaction.hpp"
#include "tarnwick/service/client.hpp"

namespace tarnwick::providers::common {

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

// One optional setting as a field of a cache identity (core::wrapped_identity):
// "" when absent, "=" and its text when set, so absent and empty differ.
std::string identity_field(const std::optional<std::string>& value);
std::string identity_field(const std::optional<std::uint64_t>& value);

// The shared pieces of every web-service client, named here as well for
// the providers written against this namespace.
using service::json_array;
using service::json_member;
using service::json_object;
using service::json_string;
using service::kShortestRedactedSecret;
using service::percent_encode;
using service::redact;
using service::redact_all;
using service::redact_credential;
using service::without_trailing_slashes;

}  // namespace tarnwick::providers::common
