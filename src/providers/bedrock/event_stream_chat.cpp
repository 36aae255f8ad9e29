/*
 * Feeds a streamed reply to its decoder on demand and queues the items that come out. do_next()
 * serves the queue and reads more only when it is empty; at the end of the body, the decoder's
 * assembled response is queued as the last item.
 */
#include "event_stream_chat.hpp"

#include <vector>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/service/client.hpp"

namespace tarnwick::providers::bedrock {
namespace {

// A body that breaks off mid-stream reads in these words.
constexpr service::Call kBodyPieceCall{.send_lead = {}, .status_lead = {}, .decode_lead = "stream chunk: "};

}  // namespace

// std::function needs a callable that can be copied, so the reply sits behind a shared_ptr and
// copies read on from the same position.
BodyPieces body_pieces(http::ReplyStream reply) {
  return [reply = std::make_shared<http::ReplyStream>(std::move(reply))] { return reply->next_chunk(); };
}

EventStreamChat::EventStreamChat(BodyPieces body, std::unique_ptr<StreamDecoder> decoder)
    : body_(std::move(body)), decoder_(std::move(decoder)) {}

std::optional<core::ChatStreamEvent> EventStreamChat::do_next() {
  // After the end, queued items are still handed out, which is how the Done item reaches the
  // consumer.
  if (pending_.empty() && !is_finished_) read_more();
  if (pending_.empty()) return std::nullopt;
  core::ChatStreamEvent event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

void EventStreamChat::finish() {
  is_finished_ = true;
  body_ = nullptr;
}

void EventStreamChat::read_more() {
  // Whatever fails ends the stream, so its transfer stops.
  try {
    decode_more();
  } catch (const core::Error&) {
    // With the stream marked finished and nothing queued, the next call returns nullopt instead of
    // reading again.
    finish();
    throw;
  }
}

void EventStreamChat::decode_more() {
  std::vector<core::ChatStreamEvent> decoded;
  // Loops because a message may produce no item, such as the start of a text block, and a piece of
  // the body may hold less than one message.
  while (decoded.empty()) {
    aws::EventStreamOutcome outcome = reader_.next();
    if (std::holds_alternative<aws::NeedMoreBytes>(outcome)) {
      const std::optional<std::string> piece = service::Client::next_piece(body_, kBodyPieceCall);
      if (!piece) {
        // Bytes that never formed a whole message are dropped.
        finish();
        pending_.emplace_back(core::ChatStreamEvent::Done{decoder_->finish()});
        return;
      }
      reader_.append(*piece);
      continue;
    }
    if (const auto* error = std::get_if<aws::EventStreamError>(&outcome)) {
      throw core::Error::provider(fmt::format("event-stream parse: {}", error->to_string()));
    }
    decoder_->on_message(std::get<aws::EventStreamMessage>(outcome), decoded);
  }
  for (core::ChatStreamEvent& item : decoded) pending_.push_back(std::move(item));
}

}  // namespace tarnwick::providers::bedrock
