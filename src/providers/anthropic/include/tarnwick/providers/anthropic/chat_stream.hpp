// Decoding of the Messages event stream: text deltas and tool-input fragments
// become stream events as they arrive, and the end of the body assembles the
// whole response. Events are told apart by the "type" of their JSON data (the
// event name is not read); data that is not a JSON object, or of a type not
// listed, is skipped. An "error" event from the service ends the stream with
// an error item: a reply cut short by the service must not read as complete.
//
// A decoder belongs to one stream and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/common/decoded_chat_stream.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::anthropic {

class AnthropicStreamDecoder final : public common::ChatEventDecoder {
 public:
  // What a reply may make the decoder keep: tool calls begun, and the bytes
  // of one call's arguments (as much as a whole reply body may hold). Past
  // either the stream ends with an error rather than grow without end.
  static constexpr std::size_t kMaxToolCalls = 4096;
  static constexpr std::size_t kMaxArgumentBytes = std::size_t{64} << 20;

  explicit AnthropicStreamDecoder(std::string model);

  // Decodes the data of one event ("[DONE]" and text that is not a JSON
  // object are skipped). Throws core::Error "anthropic stream error: {}" for
  // an error event, a block index beyond 32 bits (the width the index is
  // given out in), or a reply past the bounds above.
  void decode(std::string_view data, std::vector<core::ChatStreamEvent>& out) override;
  // The same for an already parsed event.
  void decode_event(const core::Json& event, std::vector<core::ChatStreamEvent>& out);

  core::ChatResponse finish() override;

 private:
  struct PartialCall {
    common::StreamedToolCall call;
    std::optional<std::uint64_t> block_index;  // none when the start named no index
  };

  std::string model_;
  std::string text_;
  std::vector<PartialCall> calls_;
  std::uint32_t input_ = 0;
  std::uint32_t output_ = 0;
  std::uint32_t cache_creation_ = 0;
  std::uint32_t cache_read_ = 0;
  core::FinishReason finish_reason_ = core::FinishReason::kStop;
};

}  // namespace tarnwick::providers::anthropic
