// How a pool thread hosts the stackful tasks it started: a task gets its
// stack and first runs here; a parked one is queued on its thread again by
// its waker and resumed there, by the thread's work loop or, when the thread
// is held by a wait of its own task, from within that wait. A task so run
// that must not run on top of the waiting one (its Python code) is held
// back until the thread's loop runs again.
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fiber.hpp"
#include "pool.hpp"

namespace tarnwick::runtime {

void Runtime::Pool::run_on_fiber(std::unique_lock<std::mutex>& lock, Home& home,
                                 std::shared_ptr<detail::Task> task) {
  detail::Fiber* fiber = nullptr;
  // A stack may take system calls to map: made without the mutex, the
  // thread counted as running meanwhile (else spares start for the gap).
  ++running_;
  lock.unlock();
  try {
    fiber = new detail::Fiber(task, home);
  } catch (const std::exception&) {
    // No stack to be had (out of memory or mappings): the task runs on the
    // thread itself, its waits holding it, as every task's once did.
  }
  lock.lock();
  --running_;
  if (fiber == nullptr) {
    run_task(lock, std::move(task), true);
    return;
  }
  ++home.fibers_;
  resume_fiber(lock, home, fiber);
}

void Runtime::Pool::resume_fiber(std::unique_lock<std::mutex>& lock, Home& home, detail::Fiber* fiber) {
  ++running_;
  if (fiber->is_counted_yielding) {
    fiber->is_counted_yielding = false;
    --home.yielding_;
  }
  notify_if(plan_wake_locked());
  notify_if(plan_wake_now_locked());
  lock.unlock();
  // Returns when the fiber parks or ends: either way its thread stops
  // running it.
  const bool has_ended = fiber->switch_in();
  if (has_ended) delete fiber;
  lock.lock();
  --running_;
  if (has_ended) {
    --home.fibers_;
  } else if (fiber->waits_yield()) {
    fiber->is_counted_yielding = true;
    ++home.yielding_;
  }
}

void Runtime::Pool::run_ready_nested(Home& home) {
  struct Depth {
    Home& home;
    explicit Depth(Home& hosting) : home(hosting) { ++home.hosting_depth_; }
    ~Depth() { --home.hosting_depth_; }
  } depth(home);
  std::unique_lock lock(mutex_);
  while (detail::Fiber* fiber = pop_ready_locked(home)) resume_fiber(lock, home, fiber);
}

void Runtime::Pool::wait_until_unhosted(Home& home) {
  detail::Fiber& fiber = *detail::Fiber::current();
  // Parked without a waker of its own: released by the thread's loop, the
  // first place where no other task of the thread is waiting below it. A
  // spurious return from within a wait parks again, still listed once.
  while (home.hosting_depth_ > 0) {
    if (!fiber.is_held_back) {
      home.held_back_.push_back(&fiber);
      fiber.is_held_back = true;
    }
    fiber.parker().park_until(Deadline::never());
  }
  if (fiber.is_held_back) {
    std::erase(home.held_back_, &fiber);
    fiber.is_held_back = false;
  }
}

bool Runtime::Pool::release_held_back(std::unique_lock<std::mutex>& lock, Home& home) {
  if (home.held_back_.empty()) return false;
  std::vector<detail::Fiber*> held = std::move(home.held_back_);
  home.held_back_.clear();
  lock.unlock();
  // Each is switched out (it parked from within a wait that has ended):
  // its unpark queues it here.
  for (detail::Fiber* fiber : held) {
    fiber->is_held_back = false;
    fiber->parker().unpark();
  }
  lock.lock();
  return true;
}

detail::Fiber* Runtime::Pool::pop_ready_locked(Home& home) noexcept {
  detail::Fiber* fiber = home.ready_head_;
  if (fiber == nullptr) return nullptr;
  home.ready_head_ = fiber->ready_next;
  if (home.ready_head_ == nullptr) {
    home.ready_tail_ = nullptr;
    home.has_ready_.store(false, std::memory_order_relaxed);
  }
  return fiber;
}

detail::Parker* Runtime::Pool::host(Home& home, detail::Parker* parker) noexcept {
  std::lock_guard lock(mutex_);
  if (parker != nullptr && home.ready_head_ != nullptr) {
    // Ready already: the park is not to sleep.
    parker->unpark();
  }
  return std::exchange(home.host_, parker);
}

void Home::make_ready(detail::Fiber& fiber) noexcept { pool_.make_ready(*this, fiber); }

void Runtime::Pool::make_ready(Home& home, detail::Fiber& fiber) noexcept {
  std::lock_guard lock(mutex_);
  fiber.ready_next = nullptr;
  if (home.ready_tail_ != nullptr) home.ready_tail_->ready_next = &fiber; else home.ready_head_ = &fiber;
  home.ready_tail_ = &fiber;
  home.has_ready_.store(true, std::memory_order_relaxed);
  // A no-op when the thread is not asleep: it looks at its fibers before
  // it sleeps, and a searching thread sees has_ready_.
  home.wake_.notify_one();
  // A thread held by a task's wait runs its ready fibers from that wait.
  if (home.host_ != nullptr) home.host_->unpark();
}

}  // namespace tarnwick::runtime
