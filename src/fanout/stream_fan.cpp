// One chat stream to many readers and many chat streams to one reader.
#include "tarnwick/fanout/stream_fan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::fanout {

namespace {

// How many items each model of a multiplex may have waiting in the merge queue.
constexpr std::size_t kMultiplexItemsPerModel = 8;

BroadcastElement element_of(core::ChatStreamItem item) {
  if (auto* error = std::get_if<core::Error>(&item)) return BroadcastElement(std::in_place_index<1>, error->what());
  return BroadcastElement(std::in_place_index<0>, std::move(std::get<core::ChatStreamEvent>(item)));
}

}  // namespace

std::size_t broadcast_ring_size(std::uint64_t capacity) {
  if (capacity > kMaxBroadcastCapacity) {
    throw core::Error::invalid_input(
        fmt::format("broadcast capacity {} exceeds the largest ring of {} items", capacity, kMaxBroadcastCapacity));
  }
  return std::bit_ceil(static_cast<std::size_t>(std::max<std::uint64_t>(capacity, 1)));
}

std::optional<BroadcastItem> BroadcastSubscription::next() {
  if (!receiver_) return std::nullopt;
  runtime::BroadcastReceived<BroadcastElement> received = receiver_->recv();
  switch (received.status) {
    case runtime::RecvStatus::kValue:
      if (auto* text = std::get_if<std::string>(&*received.value)) {
        return BroadcastItem(std::in_place_index<1>, std::move(*text));
      }
      return BroadcastItem(std::in_place_index<0>, std::move(std::get<core::ChatStreamEvent>(*received.value)));
    case runtime::RecvStatus::kLagged:
      return BroadcastItem(std::in_place_index<2>, BroadcastLag{received.missed});
    default:
      receiver_.reset();
      return std::nullopt;
  }
}

BroadcastHandle::BroadcastHandle(std::shared_ptr<core::ChatModel> model, std::unique_ptr<core::ChatEventStream> stream,
                                 std::size_t ring_size)
    : sender_slot_(std::make_shared<SenderSlot>()), model_(std::move(model)), pending_(std::move(stream)) {
  // No receiver exists until the first subscribe: what is sent before that
  // (nothing, since the pump starts then) would be dropped.
  sender_slot_->sender.emplace(ring_size);
}

std::shared_ptr<BroadcastHandle> BroadcastHandle::create(std::shared_ptr<core::ChatModel> model,
                                                         std::unique_ptr<core::ChatEventStream> stream,
                                                         std::uint64_t capacity) {
  const std::size_t ring_size = broadcast_ring_size(capacity);
  return std::shared_ptr<BroadcastHandle>(new BroadcastHandle(std::move(model), std::move(stream), ring_size));
}

BroadcastSubscription BroadcastHandle::subscribe() {
  std::optional<runtime::BroadcastReceiver<BroadcastElement>> receiver;
  {
    std::lock_guard lock(sender_slot_->mutex);
    if (!sender_slot_->sender) return BroadcastSubscription(std::nullopt);
    // Made before the pump can start: the first subscriber sees every event.
    receiver.emplace(sender_slot_->sender->subscribe());
  }
  std::lock_guard pending_lock(pending_mutex_);
  if (pending_) {
    std::optional<runtime::BroadcastSender<BroadcastElement>> sender;
    {
      std::lock_guard lock(sender_slot_->mutex);
      sender = sender_slot_->sender;  // only the pump empties the slot, and it has not started
    }
    // A root token of its own: the pump reads the model's stream to its end
    // whoever subscribed, and whatever becomes of the handle.
    runtime::spawn_detached([model = std::move(model_), stream = std::move(pending_), sender = std::move(sender),
                             slot = sender_slot_]() mutable {
      while (std::optional<core::ChatStreamItem> item = stream->next_item()) sender->send(element_of(std::move(*item)));
      sender.reset();
      std::optional<runtime::BroadcastSender<BroadcastElement>> kept;
      {
        std::lock_guard lock(slot->mutex);
        kept = std::move(slot->sender);
        slot->sender.reset();
      }
      kept.reset();  // with both senders gone the ring closes: readers drain it, then end
      stream.reset();
      model.reset();  // only once nothing of its stream is left
    });
  }
  return BroadcastSubscription(std::move(receiver));
}

std::size_t BroadcastHandle::receiver_count() const {
  std::lock_guard lock(sender_slot_->mutex);
  return sender_slot_->sender ? sender_slot_->sender->receiver_count() : 0;
}

MultiplexStream::MultiplexStream(std::vector<std::pair<std::string, std::shared_ptr<core::ChatModel>>> models,
                                 std::vector<core::Message> messages, core::ChatOptions options)
    : models_(std::move(models)), messages_(std::move(messages)), options_(std::move(options)) {}

MultiplexStream::~MultiplexStream() = default;

std::optional<MultiplexItem> MultiplexStream::next() {
  if (!is_started_) {
    is_started_ = true;
    if (models_.empty()) return std::nullopt;
    auto [sender, receiver] = runtime::channel<MultiplexItem>(kMultiplexItemsPerModel * models_.size());
    merged_.emplace(std::move(receiver));
    pumps_ = std::make_unique<runtime::TaskSet<bool>>();
    for (auto& [label, model] : models_) {
      pumps_->spawn([label = label, model = model, messages = messages_, options = options_,
                     items = sender]() mutable {
        std::unique_ptr<core::ChatEventStream> stream;
        try {
          stream = model->stream(std::move(messages), options);
        } catch (const core::Error& error) {
          items.send(core::Error::other(fmt::format("[{}] stream init: {}", label, error.what())));
          return true;
        }
        while (std::optional<core::ChatStreamItem> item = stream->next_item()) {
          MultiplexItem tagged =
              std::holds_alternative<core::Error>(*item)
                  ? MultiplexItem(core::Error::other(fmt::format("[{}] {}", label, std::get<core::Error>(*item).what())))
                  : MultiplexItem(MultiplexEvent{label, std::move(std::get<core::ChatStreamEvent>(*item))});
          if (!items.send(std::move(tagged))) break;  // the merged stream is gone
        }
        stream.reset();  // the model's response closes before this pump's sender goes
        return true;
      });
    }
    models_.clear();
  }
  if (!merged_) return std::nullopt;
  std::optional<MultiplexItem> item = merged_->recv();
  if (!item) merged_.reset();
  return item;
}

}  // namespace tarnwick::fanout
