// Pieces of the Bedrock wire formats that the InvokeModel, Converse and
// embeddings clients share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"

namespace tarnwick::providers::bedrock {

// The member `key` of `object`, or null when `object` is no object or lacks it.
const core::Json* member(const core::Json& object, std::string_view key);
// The member `key` when it is a string, else null.
const std::string* string_member(const core::Json& object, std::string_view key);

// The member `key` of `object` as a count: a non-negative integer keeps its low
// 32 bits; anything else (absent, negative, fractional, not a number, `object`
// not an object) counts 0.
std::uint32_t token_count(const core::Json& object, std::string_view key);

// A single-precision option widened exactly to double precision (0.7 becomes
// 0.699999988079071); null when it is not finite.
core::Json widened(float value);

// Role assistant, one text part when `text` is not empty, the tool calls.
core::Message assistant_message(std::string text, std::vector<core::ToolCall> tool_calls);

// Gathered argument text as arguments: its JSON value, or the text itself as
// a JSON string when it is not JSON.
core::Json arguments_from_text(const std::string& text);

// `bytes` as UTF-8 text, each maximal ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Converse's finish reasons ("stopReason"), the same whole and streamed:
// "end_turn" and "stop_sequence" Stop, "tool_use" ToolCalls, "max_tokens"
// Length, "content_filtered" ContentFilter, anything else Other.
core::FinishReason converse_finish_reason(std::string_view reason);

// A vector of the numbers of a JSON array, each narrowed to 32 bits; other
// members are skipped. A number beyond the float range fails as a provider
// error naming `context` (core::embedding_value).
std::vector<float> number_vector(const core::Json& array, std::string_view context);

}  // namespace tarnwick::providers::bedrock
