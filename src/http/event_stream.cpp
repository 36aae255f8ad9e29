/*
 * Turns a reply body into server-sent events, one per next() call: the body is read only when no
 * parsed event waits, and its end may still yield events before nullopt.
 */
#include "tarnwick/http/event_stream.hpp"

namespace tarnwick::http {

EventStream::EventStream(ReplyStream body, SseParserOptions options) : body_(std::move(body)), parser_(options) {}

std::optional<SseEvent> EventStream::next() {
  while (next_ready_ == ready_.size()) {
    if (is_finished_) return std::nullopt;
    ready_.clear();
    next_ready_ = 0;
    try {
      std::optional<std::string> piece;
      try {
        piece = body_.next_chunk();
      } catch (const TransportError& failure) {
        throw SseError(SseError::Kind::kTransport, failure.what());
      }
      if (piece) {
        parser_.feed(*piece, ready_);
      } else {
        is_finished_ = true;
        parser_.finish(ready_);
      }
    } catch (const SseError&) {
      // Set for transport and parser failures alike, so no later call reads the body again.
      is_finished_ = true;
      throw;
    }
  }
  return std::move(ready_[next_ready_++]);
}

}  // namespace tarnwick::http
