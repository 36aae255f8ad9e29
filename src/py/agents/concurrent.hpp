// The concurrent functions of `tarnwick.agents` and their classes:
// batch_chat and tool_dispatch_concurrent (bounded parallel batches, one
// result per input in input order), multiplex_chat_streams with its
// iterator MultiplexStream (several models' streams merged), and
// broadcast_chat_stream with BroadcastHandle and BroadcastSubscriber (one
// model's stream read by many).
//
// REQUIRES: the interpreter lock for everything here.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "binding/bind.hpp"
#include "stream.hpp"
#include "tarnwick/fanout/stream_fan.hpp"

namespace tarnwick::py {
struct FunctionEntry;
}

namespace tarnwick::py::agents {

extern const FunctionEntry kBatchChat;
extern const FunctionEntry kToolDispatchConcurrent;
extern const FunctionEntry kAbatchChat;
extern const FunctionEntry kAtoolDispatchConcurrent;
extern const FunctionEntry kMultiplexChatStreams;
extern const FunctionEntry kBroadcastChatStream;

struct MultiplexStreamSpec {
  using Item = tarnwick::fanout::MultiplexItem;
  static constexpr const char* kModule = "tarnwick.agents";
  static constexpr const char* kName = "MultiplexStream";
  static constexpr std::string_view kDoc =
      "Iterator over multiplexed chat-stream events. Each `__next__` returns a dict tagged with\n"
      "its model's label; iteration ends with StopIteration once every inner model has finished.";
  static constexpr const char* kExhausted = "multiplex stream exhausted";
  static constexpr const char* kItemType = "ChatFanEvent";
  // An error item becomes {"type": "error", "model_label", "error"}, never an exception.
  static Object convert(Item&& item);
};
using MultiplexStream = Stream<MultiplexStreamSpec>;

struct BroadcastSubscriberSpec {
  using Item = tarnwick::fanout::BroadcastItem;
  static constexpr const char* kModule = "tarnwick.agents";
  static constexpr const char* kName = "BroadcastSubscriber";
  static constexpr std::string_view kDoc =
      "One subscriber's iterator over a broadcast chat stream. Each `__next__` returns a dict;\n"
      "iteration ends with StopIteration when the upstream pump finishes.";
  static constexpr const char* kExhausted = "broadcast subscriber exhausted";
  static constexpr const char* kItemType = "ChatFanEvent";
  static Object convert(Item&& item);
};
using BroadcastSubscriber = Stream<BroadcastSubscriberSpec>;

class BroadcastHandle {
 public:
  static const ClassDef& definition();
  explicit BroadcastHandle(std::shared_ptr<tarnwick::fanout::BroadcastHandle> handle) : handle_(std::move(handle)) {}

  // A new subscriber of what is broadcast from now on; the first call starts
  // the pump. Never waits on the model.
  BroadcastSubscriber subscribe() const;
  std::size_t receiver_count() const;
  std::string repr() const;

 private:
  std::shared_ptr<tarnwick::fanout::BroadcastHandle> handle_;
};

}  // namespace tarnwick::py::agents

namespace tarnwick::py {

// Instantiated once, in stream_fan.cpp, not in every file that names them.
extern template class Stream<agents::MultiplexStreamSpec>;
extern template class Stream<agents::BroadcastSubscriberSpec>;

}  // namespace tarnwick::py
