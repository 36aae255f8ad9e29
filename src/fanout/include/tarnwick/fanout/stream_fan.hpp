// One chat stream to many readers (broadcast), and many chat streams to one
// reader (multiplex).
//
// Broadcast: a handle around a stream that ChatModel::stream opened. The
// first subscribe starts one pump task on the shared runtime that reads the
// model's stream to its end and sends every event (and the text of every
// error item) into a broadcast ring of a power-of-two size. Each subscriber
// sees what is sent after it subscribed, in order; one that falls more than
// the ring's size behind is told how many items it missed and goes on from
// the oldest kept. The pump never waits for a reader.
//
//   auto handle = BroadcastHandle::create(model->stream(messages, options), 64);
//   BroadcastSubscription first = handle->subscribe(), second = handle->subscribe();
//
// Multiplex: one conversation sent to several labelled models at once; their
// streams merge into one, each event tagged with its model's label, each
// model's events in their own order, the models interleaved as they arrive.
// One pump task per model feeds a bounded queue (8 items per model): a slow
// reader holds the pumps back, nothing is dropped. Destroying the merged
// stream cancels its pumps, which close their models' streams.
//
// Thread safety: a handle may be used from any thread at once; a
// subscription or a merged stream by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/runtime/broadcast.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::fanout {

// The largest ring a broadcast accepts, in items: its slots are allocated
// whole when it is made.
inline constexpr std::uint64_t kMaxBroadcastCapacity = std::uint64_t{1} << 20;

// What the ring carries: an event, or the display text of an error item.
using BroadcastElement = std::variant<core::ChatStreamEvent, std::string>;

// What a subscriber reads: an element, or the number of items it missed.
struct BroadcastLag {
  std::uint64_t skipped = 0;
};
using BroadcastItem = std::variant<core::ChatStreamEvent, std::string, BroadcastLag>;

class BroadcastSubscription {
 public:
  // The next item; nullopt once the pump has ended and everything sent has
  // been read (at once for a subscription made after the end). Throws
  // runtime::Cancelled.
  std::optional<BroadcastItem> next();

 private:
  friend class BroadcastHandle;
  explicit BroadcastSubscription(std::optional<runtime::BroadcastReceiver<BroadcastElement>> receiver)
      : receiver_(std::move(receiver)) {}
  std::optional<runtime::BroadcastReceiver<BroadcastElement>> receiver_;
};

class BroadcastHandle {
 public:
  // A broadcast of `stream`, which `model` opened: the model is kept as long
  // as its stream. The ring's size: `capacity` with 0 taken as 1, rounded up
  // to a power of two. Throws core::Error::invalid_input for a capacity
  // above kMaxBroadcastCapacity. Reads nothing from the stream.
  static std::shared_ptr<BroadcastHandle> create(std::shared_ptr<core::ChatModel> model,
                                                 std::unique_ptr<core::ChatEventStream> stream,
                                                 std::uint64_t capacity);

  // A subscriber of what is sent from now on; the first call starts the
  // pump on the shared runtime. Never waits on the model.
  BroadcastSubscription subscribe();
  // Live subscribers; 0 once the pump has ended.
  std::size_t receiver_count() const;

  // The pump's state, shared with its task.
  struct SenderSlot {
    mutable std::mutex mutex;
    std::optional<runtime::BroadcastSender<BroadcastElement>> sender;  // guarded by mutex; gone once pumped
  };

 private:
  BroadcastHandle(std::shared_ptr<core::ChatModel> model, std::unique_ptr<core::ChatEventStream> stream,
                  std::size_t ring_size);

  std::shared_ptr<SenderSlot> sender_slot_;
  std::mutex pending_mutex_;                         // taken before the sender slot's lock
  std::shared_ptr<core::ChatModel> model_;           // guarded by pending_mutex_; goes with the stream to the pump
  std::unique_ptr<core::ChatEventStream> pending_;  // guarded by pending_mutex_; taken by the first subscribe
};

// The ring size of a broadcast capacity (0 counts as 1; rounded up to a power of two).
std::size_t broadcast_ring_size(std::uint64_t capacity);

// One labelled event of a merged stream.
struct MultiplexEvent {
  std::string model_label;
  core::ChatStreamEvent event;
};
// An event, or an error: "[{label}] stream init: {}" when a model's stream
// could not be opened (its only item), "[{label}] {}" for an error item of
// its stream; both core::Error::other.
using MultiplexItem = std::variant<MultiplexEvent, core::Error>;

class MultiplexStream {
 public:
  MultiplexStream(std::vector<std::pair<std::string, std::shared_ptr<core::ChatModel>>> models,
                  std::vector<core::Message> messages, core::ChatOptions options);
  ~MultiplexStream();
  MultiplexStream(const MultiplexStream&) = delete;
  MultiplexStream& operator=(const MultiplexStream&) = delete;

  // The next item in arrival order; nullopt once every model's stream has
  // ended and every item was read. The first call starts the pumps (each a
  // child of the calling thread's token). Throws runtime::Cancelled.
  std::optional<MultiplexItem> next();

 private:
  std::vector<std::pair<std::string, std::shared_ptr<core::ChatModel>>> models_;
  std::vector<core::Message> messages_;
  core::ChatOptions options_;
  std::optional<runtime::Receiver<MultiplexItem>> merged_;
  std::unique_ptr<runtime::TaskSet<bool>> pumps_;
  bool is_started_ = false;
};

}  // namespace tarnwick::fanout
