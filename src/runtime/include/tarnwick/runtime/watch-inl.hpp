// Inline bodies of watch.hpp.
#pragma once

#include <mutex>

#include "tarnwick/runtime/detail/wait_list.hpp"

namespace tarnwick::runtime {

namespace detail {

// Keeps the value, its version and the closed flag under one mutex, shared by the copies of a
// Watch. Writers change the value, raise the version and wake the waiters in one locked step;
// changed() compares versions under the same lock, so an update between reading a version and
// waiting on it is not missed.
template <class T>
class WatchState {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    if (is_closed_) return;
    // Runs with mutex_ held, so change must not call back into the same cell: it would deadlock.
    // If it throws, the version stays and nobody is woken.
    std::forward<F>(change)(value_);
    ++version_;
    waiters_.notify_all();
  }

  std::pair<T, std::uint64_t> get() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }

  std::uint64_t version() const noexcept {
    std::lock_guard lock(mutex_);
    return version_;
  }

  RecvStatus changed(std::uint64_t seen, Deadline deadline, const CancelToken& token) {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Tested before is_closed_, so a last value set just before close() is still reported: with
      // version 4, changed(3) gives kValue and changed(4) then gives kClosed. Several updates
      // since seen count as one change.
      if (version_ != seen) return RecvStatus::kValue;
      if (is_closed_) return RecvStatus::kClosed;
      if (!wait_once(lock, waiters_, deadline, token)) return RecvStatus::kTimedOut;
    }
  }

  void close() noexcept {
    std::lock_guard lock(mutex_);
    is_closed_ = true;
    waiters_.notify_all();
  }

  bool is_closed() const noexcept {
    std::lock_guard lock(mutex_);
    return is_closed_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;                    // guarded by mutex_
  std::uint64_t version_ = 0;  // guarded by mutex_
  bool is_closed_ = false;     // guarded by mutex_
  WaitList waiters_;           // guarded by mutex_
};

}  // namespace detail

template <class T>
Watch<T>::Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

template <class T>
void Watch<T>::set(T value) {
  // Capturing value by reference is fine because update() runs the lambda before it returns. On a
  // closed cell the new value is dropped.
  state_->update([&](T& current) { current = std::move(value); });
}

template <class T>
template <class F>
void Watch<T>::update(F&& change) {
  state_->update(std::forward<F>(change));
}

template <class T>
T Watch<T>::get() const {
  return state_->get().first;
}

template <class T>
std::pair<T, std::uint64_t> Watch<T>::get_with_version() const {
  return state_->get();
}

template <class T>
std::uint64_t Watch<T>::version() const noexcept {
  return state_->version();
}

template <class T>
RecvStatus Watch<T>::changed(std::uint64_t seen_version, Deadline deadline) {
  return state_->changed(seen_version, deadline, current_cancel_token());
}

template <class T>
RecvStatus Watch<T>::changed(std::uint64_t seen_version, Deadline deadline, const CancelToken& token) {
  return state_->changed(seen_version, deadline, token);
}

template <class T>
void Watch<T>::close() noexcept {
  state_->close();
}

template <class T>
bool Watch<T>::is_closed() const noexcept {
  return state_->is_closed();
}

}  // namespace tarnwick::runtime
