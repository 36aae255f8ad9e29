#include "event_stream_chat.hpp"

#include <vector>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"

namespace tarnwick::providers::bedrock {

BodyPieces body_pieces(http::ReplyStream reply) {
  return [reply = std::make_shared<http::ReplyStream>(std::move(reply))] { return reply->next_chunk(); };
}

EventStreamChat::EventStreamChat(BodyPieces body, std::unique_ptr<StreamDecoder> decoder)
    : body_(std::move(body)), decoder_(std::move(decoder)) {}

std::optional<core::ChatStreamEvent> EventStreamChat::do_next() {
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
  std::vector<core::ChatStreamEvent> decoded;
  while (decoded.empty()) {
    aws::EventStreamOutcome outcome = reader_.next();
    if (std::holds_alternative<aws::NeedMoreBytes>(outcome)) {
      std::optional<std::string> piece;
      try {
        piece = body_();
      } catch (const http::TransportError& failure) {
        finish();
        throw core::Error::provider(fmt::format("stream chunk: {}", failure.what()));
      }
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
      finish();
      throw core::Error::provider(fmt::format("event-stream parse: {}", error->to_string()));
    }
    try {
      decoder_->on_message(std::get<aws::EventStreamMessage>(outcome), decoded);
    } catch (const core::Error&) {
      finish();
      throw;
    }
  }
  for (core::ChatStreamEvent& item : decoded) pending_.push_back(std::move(item));
}

}  // namespace tarnwick::providers::bedrock
