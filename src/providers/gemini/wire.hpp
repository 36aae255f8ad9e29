// Pieces of the Gemini wire format that the chat, stream and embeddings
// clients share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/http/provider_wire.hpp"

namespace tarnwick::providers::gemini {

// The tool call of a part's "functionCall" value; its id is "gemini-{position}".
core::ToolCall tool_call_from(const core::Json& function_call, std::size_t position);

// The counts of a "usageMetadata" value (all 0 when it is not an object).
core::Usage usage_from(const core::Json& metadata);

// "MAX_TOKENS" Length, "SAFETY" ContentFilter, "STOP" Stop, anything else Other.
core::FinishReason finish_reason_from(std::string_view reason) noexcept;

// Runs `call`; a provider error it throws is thrown again with `secret`
// removed from its text (the API key can reach a transport's description of
// the URL it was given).
template <typename Call>
decltype(auto) without_secret(std::string_view secret, Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const core::Error& error) {
    if (secret.empty() || error.kind() != core::ErrorKind::kProvider) throw;
    throw core::Error::provider(http::redact(error.text(), secret));
  }
}

}  // namespace tarnwick::providers::gemini
