// A broadcast ring: every receiver sees every value sent after it subscribed,
// in order. The ring keeps the last `capacity` values; a receiver that falls
// further behind is told how many it missed (kLagged) and goes on from the
// oldest value still kept. Sending never waits.
//
//   auto events = BroadcastSender<Event>(256);
//   auto first = events.subscribe(), second = events.subscribe();
//   events.send(event);                      // both receive it
//
// Thread-safety: any thread may use a BroadcastSender; one thread at a time
// uses each BroadcastReceiver. Waits follow the rules of wait.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/detail/sender_count.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {

namespace detail {
template <class T>
class BroadcastState;
}

template <class T>
class BroadcastReceiver;

// What a broadcast receive ended with: kValue with the value, kLagged with
// the number of values missed, kClosed, kTimedOut, or kEmpty (try_recv).
template <class T>
struct BroadcastReceived {
  RecvStatus status;
  std::optional<T> value;
  std::uint64_t missed = 0;
};

// The sending side; copies share the ring. T must be copyable: each receiver
// gets its own copy.
template <class T>
class BroadcastSender {
 public:
  // A ring that keeps the last `capacity` values. REQUIRES: capacity >= 1
  // (throws std::invalid_argument otherwise).
  explicit BroadcastSender(std::size_t capacity);
  BroadcastSender(const BroadcastSender&) noexcept;
  BroadcastSender& operator=(const BroadcastSender&) noexcept;
  BroadcastSender(BroadcastSender&&) noexcept;
  BroadcastSender& operator=(BroadcastSender&&) noexcept;
  // The last sender to go closes the ring: receivers drain it, then get kClosed.
  ~BroadcastSender();

  // Appends `value`, overwriting the oldest when the ring is full, and wakes
  // the receivers. Returns the number of receivers subscribed; with none the
  // value is dropped. Never waits.
  std::size_t send(T value);
  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const;
  std::size_t receiver_count() const noexcept;

 private:
  detail::SenderCount<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept;
  ~BroadcastReceiver();

  // Waits for the next value: kValue, kLagged (the next call continues from
  // the oldest kept value) or kClosed. Throws Cancelled.
  BroadcastReceived<T> recv();
  // The same, also kTimedOut when the deadline passes.
  BroadcastReceived<T> recv(Deadline deadline);
  BroadcastReceived<T> recv(Deadline deadline, const CancelToken& token);
  // Never waits: as recv(), or kEmpty.
  BroadcastReceived<T> try_recv();

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next) noexcept
      : state_(std::move(state)), next_(next) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;  // sequence number of the next value to read
};

}  // namespace tarnwick::runtime

#include "tarnwick/runtime/broadcast-inl.hpp"
