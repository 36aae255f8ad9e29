// Inline bodies of broadcast.hpp.
#pragma once

#include <mutex>
#include <stdexcept>
#include <vector>

#include "tarnwick/runtime/detail/wait_list.hpp"

namespace tarnwick::runtime {

namespace detail {

// Numbers the values sent from 0 and keeps value n in slot n % size of a fixed ring, so a send
// overwrites a slot without looking at how far any receiver has read. Each receiver holds only its
// own position, which recv() compares with the shared next_sequence_ to choose between a lag, a
// value, the end or a wait. One mutex guards the ring and the counts; sends and the last sender's
// departure wake the receivers waiting on it.
template <class T>
class BroadcastState {
 public:
  explicit BroadcastState(std::size_t capacity) : ring_(capacity) {}

  void add_sender() noexcept {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void remove_sender() noexcept {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) waiters_.notify_all();
  }

  std::uint64_t subscribe() noexcept {
    std::lock_guard lock(mutex_);
    ++receivers_;
    // Taken under the same lock as the count, so the receiver starts exactly at the next send and
    // misses none after it.
    return next_sequence_;
  }

  void unsubscribe() noexcept {
    std::lock_guard lock(mutex_);
    --receivers_;
  }

  std::size_t receiver_count() const noexcept {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  std::size_t send(T& value) {
    std::lock_guard lock(mutex_);
    // The sequence does not advance here, so a dropped value never counts as missed.
    if (receivers_ == 0) return 0;
    ring_[next_sequence_ % ring_.size()] = std::move(value);
    ++next_sequence_;
    waiters_.notify_all();
    return receivers_;
  }

  BroadcastReceived<T> recv(std::uint64_t& next, Deadline deadline, const CancelToken& token, bool may_wait) {
    std::unique_lock lock(mutex_);
    for (;;) {
      // With 4 slots and next_sequence_ at 10, values 6 to 9 remain and oldest is 6; a receiver at
      // 3 is told it missed 3 and resumes at 6. The comparison keeps the unsigned subtraction from
      // wrapping while the ring is still filling.
      const std::uint64_t oldest = next_sequence_ > ring_.size() ? next_sequence_ - ring_.size() : 0;
      if (next < oldest) {
        BroadcastReceived<T> lagged{RecvStatus::kLagged, std::nullopt, oldest - next};
        next = oldest;
        return lagged;
      }
      if (next < next_sequence_) {
        // Copied, not moved, because other receivers may still read this slot. The position
        // advances only afterwards, so a copy that throws leaves the value to be read again.
        BroadcastReceived<T> received{RecvStatus::kValue, *ring_[next % ring_.size()], 0};
        ++next;
        return received;
      }
      // Tested after the values, so receivers drain the ring before they see the end.
      if (senders_ == 0) return {RecvStatus::kClosed, std::nullopt, 0};
      if (!may_wait) return {RecvStatus::kEmpty, std::nullopt, 0};
      if (!wait_once(lock, waiters_, deadline, token)) return {RecvStatus::kTimedOut, std::nullopt, 0};
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<T>> ring_;  // guarded by mutex_: value n at n % size
  std::uint64_t next_sequence_ = 0;     // guarded by mutex_
  std::size_t senders_ = 1;             // guarded by mutex_
  std::size_t receivers_ = 0;           // guarded by mutex_
  WaitList waiters_;                    // guarded by mutex_
};

}  // namespace detail

namespace detail {

template <class T>
std::shared_ptr<BroadcastState<T>> make_broadcast_state(std::size_t capacity) {
  // A ring of size 0 would make the slot computation divide by zero.
  if (capacity == 0) throw std::invalid_argument("broadcast: the capacity must be at least 1");
  return std::make_shared<BroadcastState<T>>(capacity);
}

}  // namespace detail

template <class T>
BroadcastSender<T>::BroadcastSender(std::size_t capacity) : state_(detail::make_broadcast_state<T>(capacity)) {}
template <class T>
BroadcastSender<T>::BroadcastSender(const BroadcastSender&) noexcept = default;
template <class T>
BroadcastSender<T>& BroadcastSender<T>::operator=(const BroadcastSender&) noexcept = default;
template <class T>
BroadcastSender<T>::BroadcastSender(BroadcastSender&&) noexcept = default;
template <class T>
BroadcastSender<T>& BroadcastSender<T>::operator=(BroadcastSender&&) noexcept = default;
template <class T>
BroadcastSender<T>::~BroadcastSender() = default;

template <class T>
std::size_t BroadcastSender<T>::send(T value) {
  return state_->send(value);
}

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  const std::uint64_t next = state_->subscribe();
  return BroadcastReceiver<T>(state_.shared(), next);
}

template <class T>
std::size_t BroadcastSender<T>::receiver_count() const noexcept {
  return state_->receiver_count();
}

template <class T>
BroadcastReceiver<T>& BroadcastReceiver<T>::operator=(BroadcastReceiver&& other) noexcept {
  if (this != &other) {
    // Leaves the old ring's count before taking over the other's subscription, whose count moves
    // along unchanged: the emptied state_ keeps the source from unsubscribing again.
    if (state_) state_->unsubscribe();
    state_ = std::move(other.state_);
    next_ = other.next_;
  }
  return *this;
}

template <class T>
BroadcastReceiver<T>::~BroadcastReceiver() {
  if (state_) state_->unsubscribe();
}

template <class T>
BroadcastReceived<T> BroadcastReceiver<T>::recv() {
  return state_->recv(next_, Deadline::never(), current_cancel_token(), true);
}

template <class T>
BroadcastReceived<T> BroadcastReceiver<T>::recv(Deadline deadline) {
  return state_->recv(next_, deadline, current_cancel_token(), true);
}

template <class T>
BroadcastReceived<T> BroadcastReceiver<T>::recv(Deadline deadline, const CancelToken& token) {
  return state_->recv(next_, deadline, token, true);
}

template <class T>
BroadcastReceived<T> BroadcastReceiver<T>::try_recv() {
  // With may_wait false, recv() returns before it would use the deadline or the token.
  return state_->recv(next_, Deadline::never(), CancelToken::never(), false);
}

}  // namespace tarnwick::runtime
