/*
 * Feeds server-sent events to a decoder on demand and hands out the resulting items one at a time.
 * do_next reads only when the pending queue is empty, and one event may fill it with several
 * items. Both the end of the body and a failure drop events_, which is how later calls know to
 * yield nothing more.
 */
#include "tarnwick/providers/common/decoded_chat_stream.hpp"

#include "tarnwick/core/error.hpp"

namespace tarnwick::providers::common {

DecodedChatStream::DecodedChatStream(http::ReplyStream reply, std::unique_ptr<ChatEventDecoder> decoder,
                                     std::function<std::string(std::string)> scrub, http::SseParserOptions options)
    : events_(std::in_place, std::move(reply), options), decoder_(std::move(decoder)), scrub_(std::move(scrub)) {}

std::optional<core::ChatStreamEvent> DecodedChatStream::do_next() {
  if (pending_.empty() && events_) read_more();
  if (pending_.empty()) return std::nullopt;
  core::ChatStreamEvent event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

void DecodedChatStream::fail(const core::Error& error) {
  // Dropped before the throw, so the next do_next finds no stream and ends.
  events_.reset();
  decoder_.reset();
  if (scrub_ && error.kind() == core::ErrorKind::kProvider) throw core::Error::provider(scrub_(error.text()));
  throw error;
}

void DecodedChatStream::read_more() {
  decoded_.clear();
  // An event may decode to no item, such as a tool call start. Returning then would leave the
  // queue empty, which do_next reports as the end of the stream.
  while (decoded_.empty()) {
    std::optional<http::SseEvent> event;
    try {
      event = events_->next();
    } catch (const http::SseError& failure) {
      fail(core::Error::provider(std::string("sse: ") + failure.what()));
    }
    if (!event) {
      events_.reset();
      pending_.emplace_back(core::ChatStreamEvent::Done{decoder_->finish()});
      decoder_.reset();
      return;
    }
    try {
      decoder_->decode(event->data, decoded_);
    } catch (const core::Error& failure) {
      fail(failure);
    }
  }
  for (core::ChatStreamEvent& item : decoded_) pending_.push_back(std::move(item));
}

}  // namespace tarnwick::providers::common
