// Decoding of Bedrock's streamed replies, one event-stream message at a time:
// InvokeModel's "chunk" messages (base64-wrapped Anthropic streaming events)
// and ConverseStream's typed events. Each decoder gives out text and
// tool-call fragments as their messages arrive and assembles the whole
// response at the end.
//
// A decoder belongs to one stream and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/aws/event_stream.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::providers::bedrock {

class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // Applies one message and appends the events it gives out. Throws
  // core::Error for a message that ends the stream with an error item.
  virtual void on_message(const aws::EventStreamMessage& message, std::vector<core::ChatStreamEvent>& out) = 0;
  // The response assembled from everything applied so far.
  virtual core::ChatResponse finish() = 0;
};

class InvokeStreamDecoder final : public StreamDecoder {
 public:
  explicit InvokeStreamDecoder(std::string model_id) : model_id_(std::move(model_id)) {}
  void on_message(const aws::EventStreamMessage& message, std::vector<core::ChatStreamEvent>& out) override;
  core::ChatResponse finish() override;

 private:
  struct Slot {
    std::optional<std::uint64_t> index;  // none: a start without a usable index, which no fragment reaches
    core::ToolCall call;
    std::string arguments;
  };
  void on_event(const core::Json& event, std::vector<core::ChatStreamEvent>& out);

  std::string model_id_;
  std::string text_;
  std::vector<Slot> slots_;
  std::uint32_t prompt_ = 0;
  std::uint32_t completion_ = 0;
  core::FinishReason finish_reason_ = core::FinishReason::kStop;
};

class ConverseStreamDecoder final : public StreamDecoder {
 public:
  explicit ConverseStreamDecoder(std::string model_id) : model_id_(std::move(model_id)) {}
  void on_message(const aws::EventStreamMessage& message, std::vector<core::ChatStreamEvent>& out) override;
  core::ChatResponse finish() override;

 private:
  std::string model_id_;
  std::string text_;
  std::map<std::uint64_t, core::ToolCall> calls_;       // by content-block index
  std::map<std::uint64_t, std::string> arguments_;     // argument text gathered per index
  std::uint64_t current_index_ = 0;
  core::Usage usage_;
  core::FinishReason finish_reason_ = core::FinishReason::kStop;
};

}  // namespace tarnwick::providers::bedrock
