// Pieces of the OpenAI wire format that the chat, stream, Responses and
// embeddings clients share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <memory>
#include <optional>

#include "tarnwick/core/model.hpp"
#include "tarnwick/http/provider_transport.hpp"

namespace tarnwick::providers::openai {

// "stop" Stop, "length" Length, "tool_calls" and "function_call" ToolCalls,
// "content_filter" ContentFilter, anything else Other.
core::FinishReason finish_reason_from(std::string_view reason) noexcept;

// The member `key` of `object` as a token count: a non-negative integer keeps
// its low 32 bits; anything else (absent, negative, fractional, not a number,
// `object` not an object) counts 0.
std::uint32_t token_count(const core::Json& object, std::string_view key);

// A single-precision option widened exactly to double precision (0.7 becomes
// 0.699999988079071); null when it is not finite.
core::Json widened(float value);

// The reply message every client builds: role assistant, one text part when
// `text` is not empty, the tool calls, nothing else.
core::Message assistant_message(std::string text, std::vector<core::ToolCall> tool_calls);

// An image as the URL text OpenAI takes: the URL itself, or
// "data:{media_type};base64,{data}" for inline data.
std::string image_url(const core::ImageSource& source);

// Runs the request hook, when there is one, with the model and the body.
void call_hook(const std::shared_ptr<const http::OnRequestHook>& hook, std::string_view model, const core::Json& body);

// The headers of an OpenAI request: the bearer authorisation, and
// "OpenAI-Organization" when an organization is configured.
std::vector<http::Header> request_headers(std::string_view api_key, const std::optional<std::string>& organization);

// The request URL: the base with the path appended as is.
std::string endpoint(std::string_view base_url, std::string_view path);

}  // namespace tarnwick::providers::openai
