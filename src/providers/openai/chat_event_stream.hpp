// The chat event stream of a streamed chat-completions reply: reads the
// reply's server-sent events only as the consumer asks for items, decodes
// each chunk, and ends with the assembled response, or with one error item.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "tarnwick/core/model.hpp"
#include "tarnwick/http/event_stream.hpp"
#include "tarnwick/providers/openai/chat_stream.hpp"

namespace tarnwick::providers::openai {

class ChatEventStreamOverSse final : public core::ChatEventStream {
 public:
  ChatEventStreamOverSse(http::ReplyStream reply, std::string model);

 private:
  std::optional<core::ChatStreamEvent> do_next() override;
  // Reads events until at least one item is pending or the stream ended.
  void read_more();

  std::optional<http::EventStream> events_;  // dropped at the end marker: later events are never read
  ChatStreamDecoder decoder_;
  std::deque<core::ChatStreamEvent> pending_;
  bool is_finished_ = false;
};

}  // namespace tarnwick::providers::openai
