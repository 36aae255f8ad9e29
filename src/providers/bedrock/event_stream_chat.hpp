// The chat event stream of a streamed Bedrock reply: reads the body only as
// the consumer asks for items, cuts it into event-stream messages, hands each
// to the call's decoder, and ends with the assembled response or with one
// error item.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "tarnwick/aws/event_stream.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/providers/bedrock/stream.hpp"

namespace tarnwick::providers::bedrock {

// The pieces of a reply's body; the reply lives (and its transfer runs) as
// long as the returned function.
BodyPieces body_pieces(http::ReplyStream reply);

class EventStreamChat final : public core::ChatEventStream {
 public:
  EventStreamChat(BodyPieces body, std::unique_ptr<StreamDecoder> decoder);

 private:
  std::optional<core::ChatStreamEvent> do_next() override;
  // Decodes until at least one item is pending or the stream has finished;
  // a failure finishes the stream before it is thrown.
  void read_more();
  void decode_more();
  // Ends the stream: the body is dropped, so its transfer stops.
  void finish();

  BodyPieces body_;
  aws::EventStreamReader reader_;
  std::unique_ptr<StreamDecoder> decoder_;
  std::deque<core::ChatStreamEvent> pending_;
  bool is_finished_ = false;
};

}  // namespace tarnwick::providers::bedrock
