// Pieces of the Gemini wire format that the chat, stream and embeddings
// clients share (defined in chat.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::gemini {

// The tool call of a part's "functionCall" value; its id is "gemini-{position}".
core::ToolCall tool_call_from(const core::Json& function_call, std::size_t position);

// The counts of a "usageMetadata" value (all 0 when it is not an object).
core::Usage usage_from(const core::Json& metadata);

// "MAX_TOKENS" Length, "SAFETY" ContentFilter, "STOP" Stop, anything else Other.
core::FinishReason finish_reason_from(std::string_view reason) noexcept;

}  // namespace tarnwick::providers::gemini
