// The one blocking mechanism under every primitive of the kit, shared by the
// templates. Not part of the public interface.
//
// A primitive guards its state with a std::mutex and keeps the threads waiting
// on it in a WaitList, in arrival order. A Waiter lives on the waiting thread's
// stack; it is linked, notified and unlinked only under the primitive's mutex,
// and the waiter re-takes that mutex before it returns, so a waker never
// touches a Waiter that is gone.
#pragma once

#include <cstddef>
#include <mutex>

#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {
class CancelToken;
}

namespace tarnwick::runtime::detail {

class Parker;

struct Waiter {
  Waiter() noexcept;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Waiter* previous = nullptr;
  Waiter* next = nullptr;
  Parker* parker;          // the waiting thread's
  bool is_linked = false;  // in a WaitList
  bool is_notified = false;  // set by the waker, under the primitive's mutex
};

// An intrusive FIFO of waiters. Every member requires the primitive's mutex.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  // Waiters linked now (the primitives' waiter counts for tests).
  std::size_t size() const noexcept { return size_; }
  Waiter* front() const noexcept { return head_; }
  void push_back(Waiter& waiter) noexcept;
  void remove(Waiter& waiter) noexcept;
  // Unlinks `waiter`, marks it notified and wakes its thread.
  void notify(Waiter& waiter) noexcept;
  // Notifies the first waiter; false when there is none.
  bool notify_one() noexcept;
  void notify_all() noexcept;

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

enum class BlockResult { kNotified, kTimedOut, kCancelled };

// Links `waiter` at the end of `list` and blocks until it is notified, `token`
// is cancelled or `deadline` passes. `lock` holds the primitive's mutex on
// entry and on return and is released while blocked. A waiter that was not
// notified is unlinked before return. Notification wins over a cancellation
// or deadline that happen at the same time, so nothing handed to the waiter is
// lost. On a runtime worker the pool is told the worker is blocked.
BlockResult block(std::unique_lock<std::mutex>& lock, WaitList& list, Waiter& waiter, Deadline deadline,
                  const CancelToken& token);

// One wait inside a primitive's loop, for callers that re-check their
// condition after every wake: blocks as block() does, with a waiter of its
// own. True when notified, false when the deadline passed. Throws Cancelled
// when `token` is cancelled, also before blocking.
bool wait_once(std::unique_lock<std::mutex>& lock, WaitList& list, Deadline deadline, const CancelToken& token);

// Throws Cancelled with the token's reason. Kept out of line so the templates
// stay small.
[[noreturn]] void throw_cancelled(const CancelToken& token);

}  // namespace tarnwick::runtime::detail
