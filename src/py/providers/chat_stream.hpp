// ChatStream, the Python iterator over a streamed chat reply, and
// spawn_chat_stream, the producer behind every chat class's `stream` method:
//
//   ChatStream stream(...) const {        // a method of a chat class
//     return ChatStream(spawn_chat_stream(inner_, std::move(messages), std::move(options)));
//   }
//
// Each item becomes a dict: {"type": "delta", "text"}, {"type":
// "tool_call_delta", "index", then "id", "name", "arguments_delta" when
// present}, {"type": "done", "text", "finish_reason", "usage": {"prompt",
// "completion", "total"}, "model"}; an error item raises RuntimeError with
// the core error's text, and the end StopIteration "chat stream exhausted".
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "binding/object.hpp"
#include "stream.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/runtime/channel.hpp"

namespace tarnwick::py {

// The channel capacity of a chat stream: a slow reader holds the producer
// back (and with it the reading of the model's stream) instead of letting
// the items pile up.
inline constexpr std::size_t kChatStreamCapacity = 64;

struct ChatStreamSpec {
  using Item = core::ChatStreamItem;
  static constexpr const char* kModule = "tarnwick.providers";
  static constexpr const char* kName = "ChatStream";
  static constexpr std::string_view kDoc =
      "Python-facing chat stream. Each `__next__` blocks on the receiver with GIL\n"
      "released, converts one `ChatStreamEvent` to a dict.";
  static constexpr const char* kExhausted = "chat stream exhausted";
  static constexpr const char* kItemType = "_ChatStreamEvent";

  // The event's dict; an error item throws the RuntimeError.
  static Object convert(Item&& item);
};

using ChatStream = Stream<ChatStreamSpec>;
// Instantiated once, in chat_stream.cpp, not in every file that names it.
extern template class Stream<ChatStreamSpec>;

// Starts the producer task of a chat stream on the shared runtime and
// returns the receiving end of its channel and the producer's token at once
// (building the runtime on first use). The task opens model->stream(messages,
// options): a failure to open becomes the only item; otherwise every event
// and mid-stream error is forwarded in order, waiting for room in the
// channel. The task ends at the end of the model's stream, when its token is
// cancelled (the ChatStream that owns it was dropped: the read it waits in
// stops at once), or at its first send after the receiving end is gone,
// dropping the model's stream (which closes the response) before it closes
// the channel. Never waits; any thread; touches no Python object.
ProducedStream<core::ChatStreamItem> spawn_chat_stream(std::shared_ptr<core::ChatModel> model,
                                                       std::vector<core::Message> messages,
                                                       core::ChatOptions options, ProducerFor producer_for = {});

}  // namespace tarnwick::py
