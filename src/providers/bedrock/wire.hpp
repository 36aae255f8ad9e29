// Pieces of the Bedrock wire formats that the Converse clients share; the
// JSON helpers every provider shares come from providers/common.
#pragma once

#include <string_view>

#include "tarnwick/core/model.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/providers/common/list_embeddings.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::bedrock {

using common::json_member;
using common::json_string;

// Converse's finish reasons ("stopReason"), the same whole and streamed:
// "end_turn" and "stop_sequence" Stop, "tool_use" ToolCalls, "max_tokens"
// Length, "content_filtered" ContentFilter, anything else Other.
core::FinishReason converse_finish_reason(std::string_view reason);

}  // namespace tarnwick::providers::bedrock
