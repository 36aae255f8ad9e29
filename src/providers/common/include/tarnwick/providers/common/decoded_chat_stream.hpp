// A chat event stream over a server-sent-event reply, for providers whose
// streams end with the reply body (no end marker): each event's data goes to
// the provider's decoder as the consumer asks for items, and the end of the
// body yields the assembled response. A failure of the event stream ends it
// with one error item "sse: {}"; so does any core::Error the decoder throws
// (the service reporting an error in the stream), with the decoder's text.
// After its error item or its final response the stream yields nothing more.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/http/event_stream.hpp"

namespace tarnwick::providers::common {

// What a provider plugs into a DecodedChatStream. One decoder belongs to one
// stream and is used by one thread at a time.
class ChatEventDecoder {
 public:
  virtual ~ChatEventDecoder() = default;
  // Decodes the data of one event and appends the items it yields, in order.
  // Throws core::Error, before appending anything, to end the stream with
  // that error item.
  virtual void decode(std::string_view data, std::vector<core::ChatStreamEvent>& out) = 0;
  // The response assembled from everything decoded so far; called once, at
  // the end of the body.
  virtual core::ChatResponse finish() = 0;
};

class DecodedChatStream final : public core::ChatEventStream {
 public:
  // `scrub`, when given, rewrites the text of every error item (a provider
  // whose URL carries a secret removes it there).
  DecodedChatStream(http::ReplyStream reply, std::unique_ptr<ChatEventDecoder> decoder,
                    std::function<std::string(std::string)> scrub = {}, http::SseParserOptions options = {});

 private:
  std::optional<core::ChatStreamEvent> do_next() override;
  // Reads events until at least one item is pending or the stream ended.
  void read_more();
  [[noreturn]] void fail(const core::Error& error);

  std::optional<http::EventStream> events_;  // dropped at the end: the reply closes with it
  std::unique_ptr<ChatEventDecoder> decoder_;
  std::function<std::string(std::string)> scrub_;
  std::deque<core::ChatStreamEvent> pending_;
  std::vector<core::ChatStreamEvent> decoded_;
};

}  // namespace tarnwick::providers::common
