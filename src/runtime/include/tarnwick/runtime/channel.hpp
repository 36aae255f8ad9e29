// Multi-producer, single-consumer channels, bounded or unbounded, in FIFO
// order. Senders are copied to add producers; the channel closes for the
// receiver once every Sender is gone (or the receiver closes it), after the
// values already sent have been received. A send fails once the receiver is
// gone or has closed the channel.
//
//   auto [events, stream] = channel<Event>(64);
//   spawn([events = std::move(events)]() mutable { for (...) if (!events.send(next())) return; });
//   while (auto event = stream.recv()) handle(*event);   // nullopt: the producer ended
//
// A reader that must not block a thread while it waits (an asyncio loop
// awaiting a stream) arms a ReadyNotice on the channel's ReadySignal instead
// of calling recv(): the thread that sends the next value, or ends the
// channel, fires it; the reader then tries to receive again.
//
// Thread-safety: any thread may use a Sender or a ReadySignal; one thread at
// a time uses the Receiver. Every wait follows the rules of wait.hpp.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/detail/sender_count.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {

namespace detail {
template <class T>
class ChannelState;
}

template <class T>
class Sender;
template <class T>
class Receiver;

// A one-shot notice that a channel is ready to receive from: a value is
// there, or the channel has ended (closed, or its last sender gone).
class ReadyNotice {
 public:
  virtual ~ReadyNotice() = default;
  // Called once per arming, on the thread that sent or ended, outside the
  // channel's lock; it may touch the channel again. Must not block.
  virtual void on_ready() noexcept = 0;
};

// The readiness of a channel, for readers that wait without a thread.
class ReadySignal {
 public:
  virtual ~ReadySignal() = default;
  // Keeps `notice` until the channel is ready to receive from, then fires it
  // (every notice kept: each reader tries again, and one of them receives).
  // Returns false, keeping nothing, when the channel is ready now. A notice
  // kept twice fires twice.
  virtual bool arm(std::shared_ptr<ReadyNotice> notice) = 0;
  // Forgets one keeping of `notice`, if any; one already being fired still
  // fires.
  virtual void disarm(const ReadyNotice& notice) noexcept = 0;
};

// What a receive with a deadline ended with: status kValue holds the value.
template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
};

template <class T>
class Sender {
 public:
  Sender(const Sender&) noexcept;
  Sender& operator=(const Sender&) noexcept;
  Sender(Sender&&) noexcept;
  Sender& operator=(Sender&&) noexcept;
  // The last Sender to go closes the channel for the receiver.
  ~Sender();

  // Sends `value`, waiting for room in a bounded channel. True when sent;
  // false when the receiver is gone or closed the channel (also while this
  // send waited), and the value is dropped. Throws Cancelled (value dropped).
  bool send(T value);
  // The same, giving up when the deadline passes (kTimedOut).
  SendStatus send(T value, Deadline deadline);
  SendStatus send(T value, Deadline deadline, const CancelToken& token);
  // Never waits: kSent, kFull or kClosed. `value` is moved from only on kSent.
  SendStatus try_send(T& value);

  // True once the receiver is gone or has closed the channel.
  bool is_closed() const noexcept;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) noexcept : state_(std::move(state)) {}
  detail::SenderCount<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept;
  // Closes the channel and drops the values still in it: waiting senders
  // fail at once.
  ~Receiver();

  // The next value; nullopt once the channel is closed and drained. Throws
  // Cancelled.
  std::optional<T> recv();
  // The same, giving up when the deadline passes: kValue, kClosed or kTimedOut.
  Received<T> recv(Deadline deadline);
  Received<T> recv(Deadline deadline, const CancelToken& token);
  // Never waits: kValue, kEmpty or kClosed.
  Received<T> try_recv();

  // Refuses further sends (waiting senders fail at once); the values already
  // in the channel can still be received.
  void close() noexcept;
  // Values waiting to be received.
  std::size_t size() const noexcept;
  // Senders queued for room right now. For tests that must act only once a
  // sender is queued; a snapshot that may be stale when it returns.
  std::size_t waiting_senders() const noexcept;
  // The channel's readiness, shared: it stays usable after this Receiver is
  // gone (the channel then counts as ended).
  std::shared_ptr<ReadySignal> ready_signal() const noexcept;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` values: send waits for room.
// REQUIRES: capacity >= 1 (throws std::invalid_argument otherwise).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
// A channel without a bound: send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

}  // namespace tarnwick::runtime

#include "tarnwick/runtime/channel-inl.hpp"
