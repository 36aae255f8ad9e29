// The shared state behind CancelToken, and the hooks that run when it is
// cancelled. Private to the runtime.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::runtime::detail {

class CancelState;

// Something to run once when a token is cancelled. Linked into the state's
// list under its mutex; unlinked by the cancelling thread before it runs.
struct CancelHook {
  virtual ~CancelHook() = default;
  virtual void fire(CancelReason reason) noexcept = 0;

  CancelHook* previous = nullptr;
  CancelHook* next = nullptr;
  bool is_linked = false;
};

class CancelState {
 public:
  // A root state when `parent` is null; otherwise a child that is cancelled
  // with `parent`. `deadline` is this state's own deadline (never for none).
  CancelState(std::shared_ptr<CancelState> parent, Deadline deadline);
  ~CancelState();
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  // Arms the deadline timer. Called once, right after construction, with the
  // state owned by a shared_ptr (the timer holds a weak reference).
  void arm_deadline(const std::shared_ptr<CancelState>& self);

  void cancel(CancelReason reason) noexcept;
  CancelReason reason() const noexcept { return reason_.load(std::memory_order_acquire); }
  const CancelState* parent() const noexcept { return parent_.get(); }
  Deadline deadline() const noexcept { return deadline_; }

  // Registers `hook`; false (and not registered) when already cancelled.
  bool add(CancelHook& hook);
  // Unregisters `hook`. If another thread is running it right now, waits for
  // it to finish; after return the hook is neither running nor going to run.
  void remove(CancelHook& hook) noexcept;

  // Whether the work under this token, or under a token made from it after
  // the mark, does work for an event loop (delegated_wait.hpp).
  bool is_for_loop() const noexcept { return is_for_loop_.load(std::memory_order_relaxed); }
  void mark_for_loop() noexcept { is_for_loop_.store(true, std::memory_order_relaxed); }

  // Bookkeeping of the deadline timer, guarded by the timer's own mutex.
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>>::iterator timer_entry;
  bool is_timer_armed = false;

 private:
  struct ParentHook final : CancelHook {
    explicit ParentHook(CancelState& child) : child(child) {}
    void fire(CancelReason reason) noexcept override { child.cancel(reason); }
    CancelState& child;
  };

  std::atomic<CancelReason> reason_{CancelReason::kNotCancelled};
  std::atomic<bool> is_for_loop_{false};
  const Deadline deadline_;  // the earliest of this state's and its ancestors'
  Deadline own_deadline_;
  bool has_timer_ = false;  // written before the state is shared
  std::shared_ptr<CancelState> parent_;
  ParentHook parent_hook_{*this};

  std::mutex mutex_;
  std::condition_variable hook_finished_;
  CancelHook* head_ = nullptr;         // guarded by mutex_
  CancelHook* tail_ = nullptr;         // guarded by mutex_
  CancelHook* running_ = nullptr;      // guarded by mutex_: the hook being fired
  std::thread::id running_thread_;     // guarded by mutex_
};

// Reaches the state behind a token (null for the inert token).
struct TokenAccess {
  static const std::shared_ptr<CancelState>& state(const CancelToken& token) noexcept { return token.state_; }
};

// Registers a hook on a token for the scope's life. `is_registered()` is
// false when the token was already cancelled (the hook was not run) or is
// the inert token.
class ScopedHook {
 public:
  ScopedHook(const CancelToken& token, CancelHook& hook);
  ~ScopedHook();
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
  bool is_registered() const noexcept { return state_ != nullptr; }

 private:
  CancelState* state_ = nullptr;
  CancelHook& hook_;
};

// The single timer thread that cancels tokens at their deadlines, started on
// the first deadline. A child of fork() keeps the deadlines and starts a new
// thread for them on the next deadline armed or the runtime's first build.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance();
  // Starts the thread of a timer that lost it in a fork; does nothing
  // otherwise, nor when no timer exists.
  static void restart_after_fork();
  void arm(const std::shared_ptr<CancelState>& state, Clock::time_point when);
  void disarm(CancelState& state) noexcept;

  // The fork handlers: nothing is half done while the process forks.
  void lock_for_fork();
  void unlock_after_fork(bool is_child);

 private:
  DeadlineTimer();
  void run();
  void start_thread_locked();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> entries_;  // guarded by mutex_
  bool has_thread_ = false;  // guarded by mutex_
};

}  // namespace tarnwick::runtime::detail
