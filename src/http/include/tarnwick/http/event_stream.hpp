// The events of a server-sent-event reply, read as they arrive.
//
// Wraps the body of a ReplyStream in an SseParser: each call of next() reads
// only as much of the body as it needs for the next event. Dropping the
// EventStream drops the reply, which aborts the transfer if it is still
// running. One EventStream is read from one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "tarnwick/http/client.hpp"
#include "tarnwick/http/sse.hpp"

namespace tarnwick::http {

class EventStream {
 public:
  explicit EventStream(ReplyStream body, SseParserOptions options = {});

  // The next event, or nullopt once the body has ended (an event cut off by
  // the end is dropped, unless the options deliver it). Throws SseError: kTransport when the body broke off
  // (the total timeout included), kUtf8 or kParse for a malformed stream.
  // After an error the stream is finished.
  std::optional<SseEvent> next();

 private:
  ReplyStream body_;
  SseParser parser_;
  std::vector<SseEvent> ready_;
  std::size_t next_ready_ = 0;
  bool is_finished_ = false;
};

}  // namespace tarnwick::http
