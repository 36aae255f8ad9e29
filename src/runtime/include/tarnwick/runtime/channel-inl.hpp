// Inline bodies of channel.hpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tarnwick/runtime/detail/ring.hpp"
#include "tarnwick/runtime/detail/wait_list.hpp"

namespace tarnwick::runtime {

namespace detail {

// The notices armed on a channel and not yet fired, in arming order. One
// reader waits at a time in the common case: its notice has a slot of its
// own, and the list is allocated only for a second one (each arming would
// otherwise allocate the list anew on the reader's thread, and the sending
// thread that fired it free it).
class ReadyNotices {
 public:
  bool empty() const noexcept { return !first_; }

  void add(std::shared_ptr<ReadyNotice> notice) {
    if (!first_) {
      first_ = std::move(notice);
    } else {
      rest_.push_back(std::move(notice));
    }
  }

  // Forgets one keeping of `notice`; returns it, for the caller to destroy
  // outside the channel's lock (null when it was not kept).
  std::shared_ptr<ReadyNotice> remove(const ReadyNotice& notice) noexcept {
    std::shared_ptr<ReadyNotice> forgotten;
    if (first_.get() == &notice) {
      forgotten = std::move(first_);
      if (!rest_.empty()) {
        first_ = std::move(rest_.front());
        rest_.erase(rest_.begin());
      }
      return forgotten;
    }
    auto kept = std::find_if(rest_.begin(), rest_.end(),
                             [&](const std::shared_ptr<ReadyNotice>& armed) { return armed.get() == &notice; });
    if (kept == rest_.end()) return forgotten;
    forgotten = std::move(*kept);
    rest_.erase(kept);
    return forgotten;
  }

  // Fires them all. Once the channel's lock is released.
  void fire() const noexcept {
    if (first_) first_->on_ready();
    for (const std::shared_ptr<ReadyNotice>& notice : rest_) notice->on_ready();
  }

 private:
  std::shared_ptr<ReadyNotice> first_;             // set whenever rest_ is not empty
  std::vector<std::shared_ptr<ReadyNotice>> rest_;
};

template <class T>
class ChannelState final : public ReadySignal {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() noexcept {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void remove_sender() noexcept {
    ReadyNotices ready;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) {
        update_receivable_locked();
        receivers_.notify_all();
        ready = std::exchange(notices_, {});
      }
    }
    ready.fire();
  }

  bool arm(std::shared_ptr<ReadyNotice> notice) override {
    std::lock_guard lock(mutex_);
    if (!buffer_.empty() || senders_ == 0 || is_closed_) return false;
    notices_.add(std::move(notice));
    return true;
  }

  void disarm(const ReadyNotice& notice) noexcept override {
    std::shared_ptr<ReadyNotice> forgotten;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    forgotten = notices_.remove(notice);
  }

  SendStatus send(T& value, Deadline deadline, const CancelToken& token, bool may_wait) {
    std::unique_lock lock(mutex_);
    bool has_reserved_slot = false;
    for (;;) {
      if (is_closed_) return SendStatus::kClosed;
      if (has_reserved_slot || has_room_locked()) {
        if (has_reserved_slot) --reserved_;
        buffer_.push_back(std::move(value));
        update_receivable_locked();
        receivers_.notify_one();
        if (notices_.empty()) return SendStatus::kSent;
        const ReadyNotices ready = std::exchange(notices_, {});
        lock.unlock();
        ready.fire();
        return SendStatus::kSent;
      }
      if (!may_wait) return SendStatus::kFull;
      if (!wait_once(lock, senders_waiting_, deadline, token)) return SendStatus::kTimedOut;
      // Woken: a receiver reserved a slot for this sender, or the channel closed.
      has_reserved_slot = !is_closed_;
    }
  }

  RecvStatus recv(std::optional<T>& out, Deadline deadline, const CancelToken& token, bool may_wait) {
    // A reader that only tries, on a channel found empty and open, is
    // answered without the mutex: an asyncio loop tries each of a
    // thousand streams it starts before arming a notice on it.
    if (!may_wait && !is_receivable_.load(std::memory_order_acquire)) return RecvStatus::kEmpty;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!buffer_.empty()) {
        out.emplace(std::move(buffer_.front()));
        buffer_.pop_front();
        update_receivable_locked();
        // Hand the freed slot to the first waiting sender, in arrival order.
        if (capacity_ != 0 && !is_closed_ && senders_waiting_.notify_one()) ++reserved_;
        return RecvStatus::kValue;
      }
      if (senders_ == 0 || is_closed_) return RecvStatus::kClosed;
      if (!may_wait) return RecvStatus::kEmpty;
      if (!wait_once(lock, receivers_, deadline, token)) return RecvStatus::kTimedOut;
    }
  }

  // Refuses further sends; returns the values still buffered when `drop`.
  Ring<T> close(bool drop) noexcept {
    Ring<T> dropped;
    ReadyNotices ready;
    {
      std::lock_guard lock(mutex_);
      is_closed_ = true;
      senders_waiting_.notify_all();
      if (drop) dropped.swap(buffer_);
      update_receivable_locked();
      ready = std::exchange(notices_, {});
    }
    ready.fire();
    return dropped;
  }

  bool is_closed() const noexcept {
    std::lock_guard lock(mutex_);
    return is_closed_;
  }

  std::size_t size() const noexcept {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

  std::size_t waiting_senders() const noexcept {
    std::lock_guard lock(mutex_);
    return senders_waiting_.size();
  }

 private:
  bool has_room_locked() const noexcept { return capacity_ == 0 || buffer_.size() + reserved_ < capacity_; }
  void update_receivable_locked() noexcept {
    is_receivable_.store(!buffer_.empty() || senders_ == 0 || is_closed_, std::memory_order_release);
  }

  const std::size_t capacity_;  // 0: unbounded
  mutable std::mutex mutex_;
  Ring<T> buffer_;              // guarded by mutex_
  std::size_t reserved_ = 0;    // guarded by mutex_: slots handed to woken senders
  std::size_t senders_ = 1;     // guarded by mutex_
  bool is_closed_ = false;      // guarded by mutex_: by the receiver
  WaitList receivers_;          // guarded by mutex_
  WaitList senders_waiting_;    // guarded by mutex_
  ReadyNotices notices_;        // guarded by mutex_: armed, not yet fired
  // Whether a receive would find a value or the end: written under mutex_
  // whenever either changes, read without it by try_recv. A value sent
  // while it is read is found by the next try, as if the try came first.
  std::atomic<bool> is_receivable_{false};
};

}  // namespace detail

template <class T>
Sender<T>::Sender(const Sender&) noexcept = default;
template <class T>
Sender<T>& Sender<T>::operator=(const Sender&) noexcept = default;
template <class T>
Sender<T>::Sender(Sender&&) noexcept = default;
template <class T>
Sender<T>& Sender<T>::operator=(Sender&&) noexcept = default;
template <class T>
Sender<T>::~Sender() = default;

template <class T>
bool Sender<T>::send(T value) {
  return state_->send(value, Deadline::never(), current_cancel_token(), true) == SendStatus::kSent;
}

template <class T>
SendStatus Sender<T>::send(T value, Deadline deadline) {
  return state_->send(value, deadline, current_cancel_token(), true);
}

template <class T>
SendStatus Sender<T>::send(T value, Deadline deadline, const CancelToken& token) {
  return state_->send(value, deadline, token, true);
}

template <class T>
SendStatus Sender<T>::try_send(T& value) {
  return state_->send(value, Deadline::never(), CancelToken::never(), false);
}

template <class T>
bool Sender<T>::is_closed() const noexcept {
  return state_->is_closed();
}

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close(true);
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Receiver<T>::~Receiver() {
  // The dropped values are destroyed here, outside the channel's lock.
  if (state_) state_->close(true);
}

template <class T>
std::optional<T> Receiver<T>::recv() {
  std::optional<T> value;
  state_->recv(value, Deadline::never(), current_cancel_token(), true);
  return value;
}

template <class T>
Received<T> Receiver<T>::recv(Deadline deadline) {
  return recv(deadline, current_cancel_token());
}

template <class T>
Received<T> Receiver<T>::recv(Deadline deadline, const CancelToken& token) {
  Received<T> received;
  received.status = state_->recv(received.value, deadline, token, true);
  return received;
}

template <class T>
Received<T> Receiver<T>::try_recv() {
  Received<T> received;
  received.status = state_->recv(received.value, Deadline::never(), CancelToken::never(), false);
  return received;
}

template <class T>
void Receiver<T>::close() noexcept {
  state_->close(false);
}

template <class T>
std::size_t Receiver<T>::size() const noexcept {
  return state_->size();
}

template <class T>
std::size_t Receiver<T>::waiting_senders() const noexcept {
  return state_->waiting_senders();
}

template <class T>
std::shared_ptr<ReadySignal> Receiver<T>::ready_signal() const noexcept {
  return state_;
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel: the capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarnwick::runtime
