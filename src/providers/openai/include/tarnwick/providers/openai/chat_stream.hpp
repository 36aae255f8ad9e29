// Decoding of the chat-completions event stream: each chunk's text and tool-
// call pieces become stream events as they arrive, and the end of the stream
// assembles the whole response.
//
// A decoder belongs to one stream and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::openai {

class ChatStreamDecoder {
 public:
  // A stream may name tool calls by index; an index past this bound ends the
  // stream with an error rather than growing the call table without limit.
  static constexpr std::uint64_t kMaxToolCallIndex = 1023;

  explicit ChatStreamDecoder(std::string model);

  // Applies one parsed chunk (the JSON data of one event, "[DONE]" excluded)
  // and appends the events it yields: the text first, then the tool-call
  // pieces in order. A chunk that is not an object is skipped. Throws
  // core::Error when a tool-call index is beyond kMaxToolCallIndex.
  void decode_chunk(const core::Json& chunk, std::vector<core::ChatStreamEvent>& out);

  // The response assembled from everything decoded so far.
  core::ChatResponse finish();

 private:
  std::string model_;
  std::string text_;
  std::vector<common::StreamedToolCall> calls_;
  core::FinishReason finish_reason_ = core::FinishReason::kStop;
  core::Usage usage_;
};

}  // namespace tarnwick::providers::openai
