/*
 * Turns the parsed events of one streamed reply into text and argument deltas for the caller,
 * while gathering the same pieces for a final response. decode parses the event data and hands it
 * to decode_event, which updates the decoder's members and appends at most one event to the
 * output. A tool call has to be begun by a block start before its argument fragments can be
 * placed, and they find it by block index. Once the body has ended, finish moves the gathered text
 * and calls out, so it is meant to be called once.
 */
#include "tarnwick/providers/anthropic/chat_stream.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::anthropic {
namespace {

using core::Json;
using common::json_member;
using common::json_string;

// "tool_use" needs no check for real calls here, unlike in a whole reply: a stream delivers the
// submit tool as an ordinary call.
core::FinishReason stream_finish_reason(std::string_view stop_reason) {
  if (stop_reason == "end_turn") return core::FinishReason::kStop;
  if (stop_reason == "max_tokens") return core::FinishReason::kLength;
  if (stop_reason == "tool_use") return core::FinishReason::kToolCalls;
  return core::FinishReason::kOther;
}

// "{type}: {message}" of the service's error object, or its JSON text when it
// names neither.
std::string describe_error(const Json* error) {
  // {"type": "overloaded_error", "message": "Overloaded"} gives "overloaded_error: Overloaded";
  // with only one of the two, that one stands alone.
  if (error == nullptr) return "unknown error";
  const std::string* type = json_string(*error, "type");
  const std::string* message = json_string(*error, "message");
  if (type != nullptr && message != nullptr) return *type + ": " + *message;
  if (message != nullptr) return *message;
  if (type != nullptr) return *type;
  return core::to_json_text(*error);
}

}  // namespace

AnthropicStreamDecoder::AnthropicStreamDecoder(std::string model) : model_(std::move(model)) {}

void AnthropicStreamDecoder::decode(std::string_view data, std::vector<core::ChatStreamEvent>& out) {
  if (std::optional<Json> event = common::parse_event_data(data)) decode_event(*event, out);
}

void AnthropicStreamDecoder::decode_event(const Json& event, std::vector<core::ChatStreamEvent>& out) {
  const std::string* type = json_string(event, "type");
  if (type == nullptr) return;
  if (*type == "content_block_delta") {
    const Json* delta = json_member(event, "delta");
    const std::string* delta_type = delta != nullptr ? json_string(*delta, "type") : nullptr;
    // Delta types other than the two below, thinking among them, give no event and leave no trace
    // in the final text.
    if (delta_type == nullptr) return;
    if (*delta_type == "text_delta") {
      if (const std::string* text = json_string(*delta, "text")) {
        // Kept as well as given out, so the text of the final response equals the deltas joined in
        // order.
        text_ += *text;
        out.emplace_back(core::ChatStreamEvent::Delta{*text});
      }
    } else if (*delta_type == "input_json_delta") {
      const Json* index = json_member(event, "index");
      const std::string* fragment = json_string(*delta, "partial_json");
      if (index == nullptr || !index->is_number_unsigned() || fragment == nullptr) return;
      const std::uint64_t block = index->get<std::uint64_t>();
      // The latest call begun at this block takes the fragment.
      for (auto call = calls_.rbegin(); call != calls_.rend(); ++call) {
        // A call begun without an index holds an empty optional, which differs from every number,
        // so it never takes a fragment. A fragment that matches no call is dropped.
        if (call->block_index != block) continue;
        // Comparing with the room left avoids an overflowing sum, and the subtraction cannot wrap
        // because every earlier append passed this test. With 4 bytes of room, a 4-byte fragment
        // fits and a 5-byte one throws before anything is appended.
        if (fragment->size() > kMaxArgumentBytes - call->call.arguments.size()) {
          throw core::Error::provider(fmt::format(
              "anthropic stream error: the arguments of the tool call at block {} are longer than {} bytes", block,
              kMaxArgumentBytes));
        }
        call->call.arguments += *fragment;
        core::ChatStreamEvent::ToolCallDelta piece;
        // The cast loses nothing: the index equals that of a stored call, which was checked at its
        // start. It counts content blocks, not calls, so a first call after one text block has
        // index 1.
        piece.index = static_cast<std::uint32_t>(block);
        piece.arguments_delta = *fragment;
        out.emplace_back(std::move(piece));
        return;
      }
    }
  } else if (*type == "content_block_start") {
    const Json* block = json_member(event, "content_block");
    const std::string* block_type = block != nullptr ? json_string(*block, "type") : nullptr;
    // Only tool calls need something kept from their start; text arrives through its deltas. The
    // start itself gives out no event.
    if (block_type == nullptr || *block_type != "tool_use") return;
    // Equality is enough because calls_ grows by one at a time behind this test: the 4096th call
    // is accepted and the next throws.
    if (calls_.size() == kMaxToolCalls) {
      throw core::Error::provider(
          fmt::format("anthropic stream error: more than {} tool calls in one reply", kMaxToolCalls));
    }
    PartialCall call;
    if (const Json* index = json_member(event, "index"); index != nullptr && index->is_number_unsigned()) {
      const std::uint64_t block_index = index->get<std::uint64_t>();
      // Its fragments are given out with the index in 32 bits: a wider one
      // would be reported as another block's.
      if (block_index > std::numeric_limits<std::uint32_t>::max()) {
        throw core::Error::provider(
            fmt::format("anthropic stream error: content block index {} does not fit in 32 bits", block_index));
      }
      call.block_index = block_index;
    }
    if (const std::string* id = json_string(*block, "id")) call.call.id = *id;
    if (const std::string* name = json_string(*block, "name")) call.call.name = *name;
    calls_.push_back(std::move(call));
  } else if (*type == "message_start") {
    const Json* message = json_member(event, "message");
    // Input and cache counts are taken from the start of the message, the output count from
    // message_delta.
    if (const Json* usage = message != nullptr ? json_member(*message, "usage") : nullptr) {
      input_ = common::token_count(*usage, "input_tokens");
      cache_creation_ = common::token_count(*usage, "cache_creation_input_tokens");
      cache_read_ = common::token_count(*usage, "cache_read_input_tokens");
    }
  } else if (*type == "message_delta") {
    if (const Json* delta = json_member(event, "delta")) {
      // A missing or null reason leaves the earlier value, which starts as kStop.
      if (const std::string* reason = json_string(*delta, "stop_reason")) finish_reason_ = stream_finish_reason(*reason);
    }
    // Assigned and not added, since the service reports a running total: 10 and then 25 means 25.
    if (const Json* usage = json_member(event, "usage")) output_ = common::token_count(*usage, "output_tokens");
  } else if (*type == "error") {
    throw core::Error::provider("anthropic stream error: " + describe_error(json_member(event, "error")));
  }
}

core::ChatResponse AnthropicStreamDecoder::finish() {
  std::vector<core::ToolCall> tool_calls;
  tool_calls.reserve(calls_.size());
  // Calls come out in the order they were begun, including those that received no fragment.
  for (PartialCall& call : calls_) tool_calls.push_back(call.call.take());
  calls_.clear();
  core::ChatResponse response;
  response.message = common::assistant_message(std::move(text_), std::move(tool_calls));
  response.model = model_;
  // The third value sums input and output only: 100 and 20 give 120, with the cache counts
  // reported beside it.
  response.usage = core::Usage{input_, output_, input_ + output_, cache_creation_, cache_read_};
  response.finish_reason = finish_reason_;
  return response;
}

}  // namespace tarnwick::providers::anthropic
