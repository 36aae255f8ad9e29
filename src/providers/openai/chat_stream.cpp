/*
 * Folds parsed chunks into running state and emits an event for each piece of text or tool call as
 * it arrives. decode_chunk must see the chunks in arrival order, because text and argument
 * fragments are appended to what came before. finish moves the gathered text and calls into one
 * response, so it belongs after the last chunk.
 */
#include "tarnwick/providers/openai/chat_stream.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"
#include "wire.hpp"

namespace tarnwick::providers::openai {
namespace {

using core::Json;

using common::json_member;
using common::json_string;

}  // namespace

ChatStreamDecoder::ChatStreamDecoder(std::string model) : model_(std::move(model)) {}

void ChatStreamDecoder::decode_chunk(const Json& chunk, std::vector<core::ChatStreamEvent>& out) {
  if (!chunk.is_object()) return;
  const Json* choices = json_member(chunk, "choices");
  // Only the first choice is read. A chunk with an empty "choices" array still reaches the usage
  // step below, so a closing chunk that carries nothing but counts is not lost.
  if (choices != nullptr && choices->is_array() && !choices->empty() && choices->front().is_object()) {
    const Json& choice = choices->front();
    const Json* delta = json_member(choice, "delta");
    if (delta != nullptr && delta->is_object()) {
      if (const std::string* content = json_string(*delta, "content"); content != nullptr && !content->empty()) {
        text_ += *content;
        out.emplace_back(core::ChatStreamEvent::Delta{*content});
      }
      if (const Json* pieces = json_member(*delta, "tool_calls"); pieces != nullptr && pieces->is_array()) {
        for (const Json& piece : *pieces) {
          // A piece whose index is absent, negative or not an integer is filed under slot 0.
          std::uint64_t index = 0;
          if (const Json* given = json_member(piece, "index"); given != nullptr && given->is_number_unsigned()) {
            index = given->get<std::uint64_t>();
          }
          // The bound is tested before the table grows: 1023 is accepted and 1024 throws with the
          // table untouched. Events already appended for this chunk stay in `out`.
          if (index > kMaxToolCallIndex) {
            throw core::Error::provider(
                fmt::format("tool call index {} is beyond the limit of {}", index, kMaxToolCallIndex));
          }
          // Indexes may skip ahead: index 2 on an empty table makes three slots, and slots 0 and 1
          // stay blank until their own pieces come.
          if (calls_.size() <= index) calls_.resize(index + 1);
          common::StreamedToolCall& call = calls_[index];
          const std::string* id = json_string(piece, "id");
          // An empty id or name never overwrites one received earlier, while arguments are
          // appended: {"a" followed by :1} builds {"a":1}.
          if (id != nullptr && !id->empty()) call.id = *id;
          const Json* function = json_member(piece, "function");
          const std::string* name = nullptr;
          const std::string* arguments = nullptr;
          if (function != nullptr && function->is_object()) {
            name = json_string(*function, "name");
            arguments = json_string(*function, "arguments");
            if (name != nullptr && !name->empty()) call.name = *name;
            if (arguments != nullptr) call.arguments += *arguments;
          }
          // The event carries this piece alone, not the call gathered so far.
          core::ChatStreamEvent::ToolCallDelta event;
          event.index = static_cast<std::uint32_t>(index);
          if (id != nullptr) event.id = *id;
          if (name != nullptr) event.name = *name;
          if (arguments != nullptr) event.arguments_delta = *arguments;
          out.emplace_back(std::move(event));
        }
      }
    }
    // The last reason given wins. Without one the value stays at its initial kStop.
    if (const std::string* reason = json_string(choice, "finish_reason")) {
      finish_reason_ = finish_reason_from(*reason);
    }
  }
  if (const Json* usage = json_member(chunk, "usage")) {
    // "usage": null (or any non-object) resets the counts.
    usage_.prompt = token_count(*usage, "prompt_tokens");
    usage_.completion = token_count(*usage, "completion_tokens");
    usage_.total = token_count(*usage, "total_tokens");
  }
}

// The text and the calls are moved out, while the model, usage and finish reason are copied and
// remain in the decoder.
core::ChatResponse ChatStreamDecoder::finish() {
  std::vector<core::ToolCall> tool_calls;
  tool_calls.reserve(calls_.size());
  // Argument text that is not JSON is kept as a JSON string.
  for (common::StreamedToolCall& call : calls_) tool_calls.push_back(call.take());
  calls_.clear();
  core::ChatResponse response;
  response.message = assistant_message(std::move(text_), std::move(tool_calls));
  response.model = model_;
  response.usage = usage_;
  response.finish_reason = finish_reason_;
  return response;
}

}  // namespace tarnwick::providers::openai
