#include "tarnwick/runtime/cancel.hpp"


#include <atomic>
#include <cassert>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "cancel_state.hpp"
#include "task_locals.hpp"
#include "tarnwick/runtime/thread_name.hpp"
#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::runtime {

namespace detail {

CancelState::CancelState(std::shared_ptr<CancelState> parent, Deadline deadline)
    : deadline_(parent ? earliest(parent->deadline(), deadline) : deadline),
      own_deadline_(deadline),
      parent_(std::move(parent)) {
  if (parent_ && !parent_->add(parent_hook_)) reason_.store(parent_->reason(), std::memory_order_release);
  if (parent_ && parent_->is_for_loop()) mark_for_loop();
}

CancelState::~CancelState() {
  if (has_timer_) DeadlineTimer::instance().disarm(*this);
  if (parent_) parent_->remove(parent_hook_);
}

void CancelState::arm_deadline(const std::shared_ptr<CancelState>& self) {
  // An inherited deadline that is not later fires through the parent.
  if (own_deadline_.is_never() || (parent_ && parent_->deadline() <= own_deadline_)) return;
  if (own_deadline_.has_passed()) {
    cancel(CancelReason::kDeadlineExceeded);
    return;
  }
  has_timer_ = true;
  DeadlineTimer::instance().arm(self, own_deadline_.time_point());
}

void CancelState::cancel(CancelReason reason) noexcept {
  std::unique_lock lock(mutex_);
  if (reason_.load(std::memory_order_relaxed) != CancelReason::kNotCancelled) return;
  reason_.store(reason, std::memory_order_release);
  while (head_ != nullptr) {
    CancelHook* hook = head_;
    head_ = hook->next;
    if (head_ != nullptr) head_->previous = nullptr; else tail_ = nullptr;
    hook->is_linked = false;
    hook->previous = hook->next = nullptr;
    running_ = hook;
    running_thread_ = std::this_thread::get_id();
    lock.unlock();
    hook->fire(reason);
    lock.lock();
    running_ = nullptr;
    hook_finished_.notify_all();
  }
}

bool CancelState::add(CancelHook& hook) {
  std::lock_guard lock(mutex_);
  if (reason_.load(std::memory_order_relaxed) != CancelReason::kNotCancelled) return false;
  hook.previous = tail_;
  hook.next = nullptr;
  if (tail_ != nullptr) tail_->next = &hook; else head_ = &hook;
  tail_ = &hook;
  hook.is_linked = true;
  return true;
}

void CancelState::remove(CancelHook& hook) noexcept {
  std::unique_lock lock(mutex_);
  if (hook.is_linked) {
    if (hook.previous != nullptr) hook.previous->next = hook.next; else head_ = hook.next;
    if (hook.next != nullptr) hook.next->previous = hook.previous; else tail_ = hook.previous;
    hook.is_linked = false;
    hook.previous = hook.next = nullptr;
    return;
  }
  // A hook being fired on this very thread is removing itself: no wait.
  while (running_ == &hook && running_thread_ != std::this_thread::get_id()) hook_finished_.wait(lock);
}

ScopedHook::ScopedHook(const CancelToken& token, CancelHook& hook) : hook_(hook) {
  CancelState* state = TokenAccess::state(token).get();
  if (state != nullptr && state->add(hook)) state_ = state;
}

ScopedHook::~ScopedHook() {
  if (state_ != nullptr) state_->remove(hook_);
}

namespace {

std::atomic<DeadlineTimer*> timer_instance{nullptr};
std::mutex* const timer_build_mutex = new std::mutex();  // never freed: used after fork

// At a fork no operation of the timer is half done: its deadlines stay true
// in the child, whose copy of the timer lost only its thread. The next
// deadline armed, or the runtime's first build, starts a new one.
void lock_timer_for_fork() {
  timer_build_mutex->lock();
  if (DeadlineTimer* timer = timer_instance.load(std::memory_order_relaxed)) timer->lock_for_fork();
}
void unlock_timer_in_parent() {
  if (DeadlineTimer* timer = timer_instance.load(std::memory_order_relaxed)) timer->unlock_after_fork(false);
  timer_build_mutex->unlock();
}
void unlock_timer_in_child() {
  if (DeadlineTimer* timer = timer_instance.load(std::memory_order_relaxed)) timer->unlock_after_fork(true);
  timer_build_mutex->unlock();
}
[[maybe_unused]] const bool fork_handlers_registered = register_fork_handlers(
    ForkStage::kDeadlineTimer, {lock_timer_for_fork, unlock_timer_in_parent, unlock_timer_in_child});

}  // namespace

DeadlineTimer& DeadlineTimer::instance() {
  DeadlineTimer* timer = timer_instance.load(std::memory_order_acquire);
  if (timer != nullptr) return *timer;
  std::lock_guard lock(*timer_build_mutex);
  timer = timer_instance.load(std::memory_order_relaxed);
  if (timer == nullptr) {
    // Never destroyed: tokens may be dropped during static destruction.
    timer = new DeadlineTimer();
    timer_instance.store(timer, std::memory_order_release);
  }
  return *timer;
}

void DeadlineTimer::restart_after_fork() {
  DeadlineTimer* timer = timer_instance.load(std::memory_order_acquire);
  if (timer == nullptr) return;
  std::lock_guard lock(timer->mutex_);
  timer->start_thread_locked();
}

DeadlineTimer::DeadlineTimer() {
  std::lock_guard lock(mutex_);
  start_thread_locked();
}

void DeadlineTimer::start_thread_locked() {
  if (has_thread_) return;
  std::thread thread([this] { run(); });
  set_thread_name(thread, "tarnwick-rt");
  thread.detach();
  has_thread_ = true;
}

void DeadlineTimer::lock_for_fork() { mutex_.lock(); }

void DeadlineTimer::unlock_after_fork(bool is_child) {
  if (is_child) {
    has_thread_ = false;
    // The thread that waited on it is gone; its waiter bookkeeping would
    // swallow the next wake-up. A fresh one, without destroying the old:
    // destroying waits for its waiters, which never come.
    new (&changed_) std::condition_variable();
  }
  mutex_.unlock();
}

void DeadlineTimer::arm(const std::shared_ptr<CancelState>& state, Clock::time_point when) {
  std::lock_guard lock(mutex_);
  start_thread_locked();
  const bool is_earliest = entries_.empty() || when < entries_.begin()->first;
  state->timer_entry = entries_.emplace(when, state);
  state->is_timer_armed = true;
  if (is_earliest) changed_.notify_one();
}

void DeadlineTimer::disarm(CancelState& state) noexcept {
  std::lock_guard lock(mutex_);
  if (!state.is_timer_armed) return;
  entries_.erase(state.timer_entry);
  state.is_timer_armed = false;
}

void DeadlineTimer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = entries_.begin();
    if (const Clock::time_point due = first->first; Clock::now() < due) {
      // By value: the wait lets go of the mutex, and a token dropped
      // meanwhile erases the entry the key lives in.
      changed_.wait_until(lock, due);
      continue;
    }
    std::shared_ptr<CancelState> state = first->second.lock();
    if (!state) {
      // The state is being destroyed and its destructor waits for the mutex
      // to disarm this entry: let it.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
      continue;
    }
    entries_.erase(first);
    state->is_timer_armed = false;
    lock.unlock();
    state->cancel(CancelReason::kDeadlineExceeded);
    state.reset();
    lock.lock();
  }
}

}  // namespace detail

namespace {

// The innermost scope's own token, which lives as long as the scope; null
// outside every scope. A pointer, not a token of the thread's own: a scope
// around every node call then costs no counter updates for that copy.
thread_local const CancelToken* current_token = nullptr;

const CancelToken& inert_token() noexcept {
  // Never destroyed: threads that outlive the statics still ask for it.
  static const CancelToken* const never = new CancelToken(CancelToken::never());
  return *never;
}

class CallbackHook final : public detail::CancelHook {
 public:
  explicit CallbackHook(std::function<void()> callback) : callback_(std::move(callback)) {}
  void fire(CancelReason) noexcept override { callback_(); }

  std::shared_ptr<detail::CancelState> state;  // null when not registered

 private:
  std::function<void()> callback_;
};

}  // namespace

const char* Cancelled::what() const noexcept {
  return reason_ == CancelReason::kDeadlineExceeded ? "deadline exceeded" : "cancelled";
}

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>(nullptr, Deadline::never())) {}

CancelToken CancelToken::never() noexcept { return CancelToken(std::shared_ptr<detail::CancelState>()); }

CancelToken CancelToken::child() const { return child(Deadline::never()); }

CancelToken CancelToken::child(Deadline deadline) const {
  auto state = std::make_shared<detail::CancelState>(state_, deadline);
  state->arm_deadline(state);
  return CancelToken(std::move(state));
}

void CancelToken::cancel() const noexcept {
  if (state_) state_->cancel(CancelReason::kCancelled);
}

bool CancelToken::descends_from(const CancelToken& ancestor) const noexcept {
  if (!ancestor.state_) return false;
  for (const detail::CancelState* state = state_.get(); state != nullptr; state = state->parent()) {
    if (state == ancestor.state_.get()) return true;
  }
  return false;
}

bool CancelToken::is_cancelled() const noexcept {
  return state_ && state_->reason() != CancelReason::kNotCancelled;
}

CancelReason CancelToken::reason() const noexcept {
  return state_ ? state_->reason() : CancelReason::kNotCancelled;
}

Deadline CancelToken::deadline() const noexcept { return state_ ? state_->deadline() : Deadline::never(); }

void CancelToken::throw_if_cancelled() const {
  if (is_cancelled()) throw Cancelled(reason());
}

CancelCallback::CancelCallback(const CancelToken& token, std::function<void()> callback) {
  auto hook = std::make_unique<CallbackHook>(std::move(callback));
  const auto& state = detail::TokenAccess::state(token);
  if (state && state->add(*hook)) {
    hook->state = state;
  } else if (token.is_cancelled()) {
    hook->fire(token.reason());
  }
  hook_ = std::move(hook);
}

CancelCallback::~CancelCallback() {
  auto& hook = static_cast<CallbackHook&>(*hook_);
  if (hook.state) hook.state->remove(hook);
}

const CancelToken* detail::exchange_current_token(const CancelToken* token) noexcept {
  return std::exchange(current_token, token);
}

const CancelToken& current_cancel_token() noexcept {
  return current_token != nullptr ? *current_token : inert_token();
}

CancelScope::CancelScope() : CancelScope(current_cancel_token().child()) {}

CancelScope::CancelScope(Deadline deadline) : CancelScope(current_cancel_token().child(deadline)) {}

CancelScope::CancelScope(CancelToken token) : token_(std::move(token)), previous_(std::exchange(current_token, &token_)) {}

CancelScope::~CancelScope() { current_token = previous_; }

}  // namespace tarnwick::runtime
