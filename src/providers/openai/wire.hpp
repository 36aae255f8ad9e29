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
#include "tarnwick/providers/common/provider_transport.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::openai {

// "stop" Stop, "length" Length, "tool_calls" and "function_call" ToolCalls,
// "content_filter" ContentFilter, anything else Other.
core::FinishReason finish_reason_from(std::string_view reason) noexcept;

// Shared with the other providers.
using common::assistant_message;
using common::call_hook;
using common::token_count;
using common::widened;

// An image as the URL text OpenAI takes: the URL itself, or
// "data:{media_type};base64,{data}" for inline data.
std::string image_url(const core::ImageSource& source);

// The headers of an OpenAI request: the bearer authorisation, and
// "OpenAI-Organization" when an organization is configured, both marked as
// credentials (never forwarded on a redirect to another origin).
std::vector<http::Header> request_headers(std::string_view api_key, const std::optional<std::string>& organization);

// The credentials of a client, kept out of its error texts.
std::vector<std::string> secrets(const std::string& api_key, const std::optional<std::string>& organization);

// The request URL: the base with the path appended as is.
std::string endpoint(std::string_view base_url, std::string_view path);

}  // namespace tarnwick::providers::openai
