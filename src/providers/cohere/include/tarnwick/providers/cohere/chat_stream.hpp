// Decoding of the Cohere v2 chat event stream: text deltas and tool-argument
// fragments become stream events as they arrive, and the end of the body
// assembles the whole response. Events are told apart by the "type" of their
// JSON data (the event name is not read); data that is not a JSON object, or
// of a type not listed, is skipped. A message end whose finish reason is
// "ERROR" ends the stream with an error item: the service gave up, and a
// reply cut short must not read as complete.
//
// A decoder belongs to one stream and is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/decoded_chat_stream.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::cohere {

class CohereStreamDecoder final : public common::ChatEventDecoder {
 public:
  explicit CohereStreamDecoder(std::string model);

  // Decodes the data of one event. Throws core::Error
  // "cohere stream error: {}" for a message end that reports an error.
  void decode(std::string_view data, std::vector<core::ChatStreamEvent>& out) override;
  // The same for an already parsed event.
  void decode_event(const core::Json& event, std::vector<core::ChatStreamEvent>& out);

  core::ChatResponse finish() override;

 private:
  std::string model_;
  std::string text_;
  std::vector<common::StreamedToolCall> calls_;
  core::Usage usage_;
  core::FinishReason finish_reason_ = core::FinishReason::kStop;
};

}  // namespace tarnwick::providers::cohere
