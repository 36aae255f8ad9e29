// Decoding of the Gemini event stream (streamGenerateContent with alt=sse):
// each event holds a whole reply chunk. Text pieces become deltas as they
// arrive; tool calls arrive whole and are delivered only in the final
// response. Data that is not JSON is skipped; an error payload from the
// service ends the stream with an error item, so that a reply cut short does
// not read as complete.
//
// A decoder belongs to one stream and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/decoded_chat_stream.hpp"

namespace tarnwick::providers::gemini {

class GeminiStreamDecoder final : public common::ChatEventDecoder {
 public:
  explicit GeminiStreamDecoder(std::string model);

  // Decodes the data of one event. Throws core::Error
  // "gemini stream error: {}" for a chunk carrying an "error" object.
  void decode(std::string_view data, std::vector<core::ChatStreamEvent>& out) override;
  // The same for an already parsed chunk.
  void decode_chunk(const core::Json& chunk, std::vector<core::ChatStreamEvent>& out);

  core::ChatResponse finish() override;

 private:
  std::string model_;
  std::string text_;
  std::vector<core::ToolCall> calls_;
  core::Usage usage_;
  core::FinishReason finish_reason_ = core::FinishReason::kStop;
};

}  // namespace tarnwick::providers::gemini
