#include "tarnwick/runtime/runtime.hpp"

#include "tarnwick/runtime/forced_unwind.hpp"
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cancel_state.hpp"
#include "fiber.hpp"
#include "fiber_stacks.hpp"
#include "pool.hpp"
#include "tarnwick/runtime/thread_name.hpp"
#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/runtime/delegated_wait.hpp"
#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::runtime {

namespace {

constexpr const char kThreadName[] = "tarnwick-rt";

// The internal switch of stackful tasks (are_stackful_tasks_on): on, since
// a thousand awaited calls take no longer on fibers than on threads and a
// loop's timers run no later during many streams; TARNWICK_STACKFUL_TASKS=0
// turns them off.
constexpr bool kStackfulTasksByDefault = true;

thread_local Runtime::Pool* current_pool = nullptr;
thread_local std::size_t blocking_depth = 0;
thread_local std::size_t thread_bound_depth = 0;
thread_local Home* current_home = nullptr;

thread_local bool waits_yield = false;

// True when the calling thread runs under the default policy, looked up on
// its first wait-only region under YieldingWaits.
bool has_default_policy() noexcept {
  thread_local const bool is_default = ::sched_getscheduler(0) == SCHED_OTHER;
  return is_default;
}

// Best effort: a refusal leaves the thread as it was.
bool set_policy(int policy) noexcept {
  const sched_param param{};
  return ::sched_setscheduler(0, policy, &param) == 0;
}


std::atomic<Runtime*> shared_instance{nullptr};
std::mutex* const build_mutex = new std::mutex();  // never freed: used after fork and at exit

// A child of fork() has only the thread that forked: the pool's threads are
// gone, and its locks may be held by threads that no longer exist. The child
// leaves that pool untouched (leaked: its tasks belonged to the parent) and
// builds a new runtime on first use. No build may be half done at the fork.
void lock_build_for_fork() { build_mutex->lock(); }
void unlock_build_after_fork() { build_mutex->unlock(); }
void forget_runtime_in_child() {
  shared_instance.store(nullptr, std::memory_order_relaxed);
  // The fibers parked on the pool's threads go with it.
  current_pool = nullptr;
  current_home = nullptr;
  blocking_depth = 0;
  thread_bound_depth = 0;
  build_mutex->unlock();
}
[[maybe_unused]] const bool fork_handlers_registered = register_fork_handlers(
    ForkStage::kRuntime, {lock_build_for_fork, unlock_build_after_fork, forget_runtime_in_child});

// Threads started by the constructor, joined if the build fails.
thread_local std::vector<std::thread>* build_threads = nullptr;

}  // namespace

Runtime::Pool::Pool(std::size_t worker_count) : worker_count_(worker_count) {
  std::vector<std::thread> started;
  build_threads = &started;
  std::unique_lock lock(mutex_);
  try {
    for (std::size_t worker_idx = 0; worker_idx < worker_count_; ++worker_idx) start_thread_locked();
  } catch (const std::system_error& error) {
    is_stopping_ = true;
    for (Home* home : sleepers_) home->wake_.notify_one();
    sleepers_.clear();
    lock.unlock();
    for (auto& thread : started) thread.join();
    build_threads = nullptr;
    throw RuntimeBuildError(error.what());
  }
  build_threads = nullptr;
  for (auto& thread : started) thread.detach();
}

std::size_t Runtime::Pool::thread_count() const noexcept {
  std::lock_guard lock(mutex_);
  return threads_;
}

Runtime::Pool* Runtime::Pool::current() noexcept { return current_pool; }

void Runtime::Pool::start_thread_locked() {
  std::thread thread([this] { work(); });
  set_thread_name(thread, kThreadName);
  ++threads_;
  ++starting_;
  if (build_threads != nullptr) {
    build_threads->push_back(std::move(thread));
  } else {
    thread.detach();
  }
}

bool Runtime::Pool::plan_wake_locked() noexcept {
  if ((queue_.empty() && stackful_queue_.empty()) || running_ >= worker_count_) return false;
  // A searching or starting thread will find the work without help.
  if (searching_ + starting_ > 0) return false;
  if (idle_ > wakeups_pending_) {
    ++wakeups_pending_;
    return true;
  }
  // A thread already woken takes a task and wakes the next in turn.
  if (wakeups_pending_ > 0) return false;
  // Everyone else is blocked: a spare takes their place.
  start_spare_locked();
  return false;
}

void Runtime::Pool::start_spare_locked() noexcept {
  if (threads_ >= worker_count_ + kMaxSpareThreads + delegated_) return;
  try {
    start_thread_locked();
  } catch (const std::system_error&) {
    // No spare now: the queued work runs when a thread comes free.
  }
}

void Runtime::Pool::notify_if(bool should_wake) noexcept {
  if (!should_wake) return;
  // Work that is not stackful goes only to a thread without fibers (see
  // the class comment).
  const bool needs_fiberless = !queue_.empty() || !now_queue_.empty();
  // The latest to sleep first: its cache is the warmest.
  for (auto sleeper = sleepers_.rbegin(); sleeper != sleepers_.rend(); ++sleeper) {
    Home* home = *sleeper;
    if (needs_fiberless && home->fibers_ > 0) continue;
    sleepers_.erase(std::next(sleeper).base());
    home->is_notified_ = true;
    home->wake_.notify_one();
    return;
  }
  // None could take it: the wake planned is not coming.
  if (wakeups_pending_ > 0) --wakeups_pending_;
  if (needs_fiberless) start_spare_locked();
}

bool Runtime::Pool::search_for_work(const Home& home) noexcept {
  return search_budget_.spin([&] {
    return queued_.load(std::memory_order_relaxed) != 0 || home.has_ready_.load(std::memory_order_relaxed);
  });
}

void Runtime::Pool::update_queued_locked() noexcept {
  queued_.store(queue_.size() + stackful_queue_.size() + now_queue_.size(), std::memory_order_relaxed);
}

void Runtime::Pool::submit(std::shared_ptr<detail::Task> task) {
  auto& queue = task->is_stackful ? stackful_queue_ : queue_;
  enqueue(queue, std::move(task));
}

void Runtime::Pool::submit_now(std::shared_ptr<detail::Task> task) { enqueue(now_queue_, std::move(task)); }

void Runtime::Pool::enqueue(std::deque<std::shared_ptr<detail::Task>>& queue, std::shared_ptr<detail::Task> task) {
  std::unique_lock lock(mutex_);
  queue.push_back(std::move(task));
  update_queued_locked();
  notify_if(&queue == &now_queue_ ? plan_wake_now_locked() : plan_wake_locked());
}

bool Runtime::Pool::plan_wake_now_locked() noexcept {
  // Threads already on their way take these tasks before anything else.
  if (now_queue_.size() <= wakeups_pending_ + starting_) return false;
  if (idle_ > wakeups_pending_) {
    ++wakeups_pending_;
    return true;
  }
  start_spare_locked();
  return false;
}

void Runtime::Pool::enter_blocking() noexcept {
  std::lock_guard lock(mutex_);
  --running_;
  notify_if(plan_wake_locked());
}

void Runtime::Pool::leave_blocking() noexcept {
  std::lock_guard lock(mutex_);
  ++running_;
}

void Runtime::Pool::enter_delegated(bool blocks) noexcept {
  std::lock_guard lock(mutex_);
  ++delegated_;
  if (blocks) --running_;
  // Queued work may have waited on the cap, not on a running worker.
  notify_if(plan_wake_locked());
  notify_if(plan_wake_now_locked());
}

void Runtime::Pool::leave_delegated(bool blocks) noexcept {
  std::lock_guard lock(mutex_);
  --delegated_;
  if (blocks) ++running_;
}

void Runtime::Pool::run_task(std::unique_lock<std::mutex>& lock, std::shared_ptr<detail::Task> task,
                             bool counts_as_running) {
  if (counts_as_running) ++running_;
  notify_if(plan_wake_locked());
  notify_if(plan_wake_now_locked());
  lock.unlock();
  // A task that does not count as running is blocked from the start: the
  // regions inside it change no count.
  if (!counts_as_running) ++blocking_depth;
  on_forced_unwind([&] { task->run(); },
                   [&] {
                     // The thread is being torn down (pthread_exit at interpreter exit).
                     lock.lock();
                     if (counts_as_running) --running_;
                     --threads_;
                   });
  if (!counts_as_running) --blocking_depth;
  task.reset();
  lock.lock();
  if (counts_as_running) --running_;
}

bool Runtime::Pool::sleep_locked(std::unique_lock<std::mutex>& lock, Home& home) {
  ++idle_;
  home.is_notified_ = false;
  sleepers_.push_back(&home);
  // While fibers of an event loop's work wait here, the thread sleeps as
  // their waits would have (YieldingWaits): woken for one of them, it does
  // not preempt the loop's thread. Back to the default before it runs
  // anything.
  const bool is_batch = home.yielding_ > 0 && has_default_policy() && set_policy(SCHED_BATCH);
  const bool is_woken = home.wake_.wait_for(lock, kSpareIdleTime) == std::cv_status::no_timeout;
  if (is_batch) (void)set_policy(SCHED_OTHER);
  --idle_;
  if (home.is_notified_) {
    if (wakeups_pending_ > 0) --wakeups_pending_;
  } else {
    // Woken for a fiber of its own, by a timeout or spuriously: still listed.
    std::erase(sleepers_, &home);
  }
  return is_woken || home.is_notified_;
}

void Runtime::Pool::work() {
  current_pool = this;
  Home home(*this);
  current_home = &home;
  constexpr std::size_t kMaxSearching = 2;
  std::unique_lock lock(mutex_);
  --starting_;
  // A thread with fibers of its own takes only stackful tasks: one that
  // blocks its thread outside the kit (a pipe's reader, a file, a foreign
  // wait) would keep those fibers from running until it ends, and the work
  // it waits for may wait for them.
  const auto is_fiberless = [&] { return home.fibers_ == 0; };
  const auto next_queue = [&]() -> std::deque<std::shared_ptr<detail::Task>>* {
    if (running_ >= worker_count_) return nullptr;
    if (!queue_.empty() && is_fiberless()) return &queue_;
    return stackful_queue_.empty() ? nullptr : &stackful_queue_;
  };
  const auto has_runnable_work = [&] {
    return home.ready_head_ != nullptr || (!now_queue_.empty() && is_fiberless()) || next_queue() != nullptr;
  };
  for (;;) {
    if (is_stopping_) break;
    // Back in its own loop: no task of this thread waits below here now.
    if (release_held_back(lock, home)) continue;
    if (detail::Fiber* fiber = pop_ready_locked(home)) {
      // Ready fibers first: their replies have come, and only this thread
      // can run them.
      resume_fiber(lock, home, fiber);
      continue;
    }
    if (!now_queue_.empty() && is_fiberless()) {
      std::shared_ptr<detail::Task> task = std::move(now_queue_.front());
      now_queue_.pop_front();
      update_queued_locked();
      if (!task->claim()) continue;
      run_task(lock, std::move(task), false);
      continue;
    }
    if (auto* queue = next_queue()) {
      std::shared_ptr<detail::Task> task = std::move(queue->front());
      queue->pop_front();
      update_queued_locked();
      // A waiting worker may have run it already.
      if (!task->claim()) continue;
      if (task->is_stackful) {
        run_on_fiber(lock, home, std::move(task));
      } else {
        run_task(lock, std::move(task), true);
      }
      continue;
    }
    // Only a thread that can take any work searches: the wake plans count
    // on searchers to take whatever comes.
    if (running_ < worker_count_ && searching_ < kMaxSearching && is_fiberless()) {
      ++searching_;
      lock.unlock();
      search_for_work(home);
      lock.lock();
      --searching_;
      if (has_runnable_work()) continue;
    }
    if (is_stopping_) break;
    const bool is_woken = sleep_locked(lock, home);
    // A spare ends once idle, but never while fibers it started are left:
    // only it can run them.
    if (!is_woken && threads_ > worker_count_ && home.fibers_ == 0 && !has_runnable_work()) break;
    if (!is_woken) {
      // Idle for a while: so may be the stacks a burst of fibers left.
      lock.unlock();
      detail::release_idle_stacks(std::chrono::steady_clock::now());
      lock.lock();
    }
  }
  current_home = nullptr;
  --threads_;
}

Runtime::Runtime(std::size_t worker_count) : pool_(new Pool(worker_count)) {}

std::size_t Runtime::worker_count() const noexcept { return pool_->worker_count(); }

std::size_t parallel_width() noexcept {
  static const std::size_t configured = [] {
    const char* text = std::getenv("TARNWICK_PARALLEL_THREADS");
    std::size_t threads = 0;
    if (text != nullptr) {
      const char* end = text + std::strlen(text);
      const auto [stop, error] = std::from_chars(text, end, threads);
      if (error != std::errc() || stop != end) threads = 0;
    }
    return threads;
  }();
  return configured > 0 ? configured : shared_runtime().worker_count();
}

std::size_t Runtime::thread_count() const noexcept { return pool_->thread_count(); }

void Runtime::submit(std::shared_ptr<detail::Task> task) { pool_->submit(std::move(task)); }

void Runtime::submit_now(std::shared_ptr<detail::Task> task) { pool_->submit_now(std::move(task)); }

Runtime& shared_runtime() {
  Runtime* runtime = shared_instance.load(std::memory_order_acquire);
  if (runtime != nullptr) return *runtime;
  std::lock_guard lock(*build_mutex);
  runtime = shared_instance.load(std::memory_order_relaxed);
  if (runtime == nullptr) {
    // Lives until the process ends: tasks may outlive every other object.
    runtime = new Runtime(worker_count_for(available_parallelism()));
    shared_instance.store(runtime, std::memory_order_release);
    // Deadlines armed before a fork fire in the child too.
    detail::DeadlineTimer::restart_after_fork();
  }
  return *runtime;
}

bool is_shared_runtime_built() noexcept { return shared_instance.load(std::memory_order_acquire) != nullptr; }

bool on_runtime_thread() noexcept { return current_pool != nullptr; }

std::size_t worker_count_for(std::optional<std::size_t> available_parallelism) noexcept {
  if (!available_parallelism) return 4;
  return *available_parallelism < 2 ? 2 : *available_parallelism;
}


BlockingRegion::BlockingRegion(Kind kind) noexcept : is_counted_(false) {
  if (current_pool == nullptr) return;
  // Only the outermost region of a thread changes the pool's counts.
  is_counted_ = blocking_depth++ == 0;
  if (!is_counted_) return;
  // The spare, if any, starts before the switch: it must not inherit it.
  current_pool->enter_blocking();
  if (kind == Kind::kWaitOnly && waits_yield && has_default_policy()) is_batch_ = set_policy(SCHED_BATCH);
}

BlockingRegion::~BlockingRegion() {
  if (current_pool == nullptr) return;
  --blocking_depth;
  if (!is_counted_) return;
  if (is_batch_) (void)set_policy(SCHED_OTHER);
  current_pool->leave_blocking();
}

void mark_for_loop(const CancelToken& token) noexcept {
  if (token.can_be_cancelled()) detail::TokenAccess::state(token)->mark_for_loop();
}

bool is_for_loop(const CancelToken& token) noexcept {
  return token.can_be_cancelled() && detail::TokenAccess::state(token)->is_for_loop();
}

std::size_t token_lineage(const CancelToken& token, std::span<const void*> out) noexcept {
  if (!token.can_be_cancelled()) return 0;
  std::size_t count = 0;
  for (const detail::CancelState* state = detail::TokenAccess::state(token).get(); state != nullptr;
       state = state->parent(), ++count) {
    if (count < out.size()) out[count] = state;
  }
  return count;
}

DelegatedWait::DelegatedWait() noexcept {
  if (current_pool == nullptr) return;
  is_delegated_ = true;
  is_counted_ = blocking_depth++ == 0;
  current_pool->enter_delegated(is_counted_);
}

DelegatedWait::~DelegatedWait() {
  if (!is_delegated_) return;
  --blocking_depth;
  current_pool->leave_delegated(is_counted_);
}

ThreadBound::ThreadBound() noexcept { ++thread_bound_depth; }

ThreadBound::~ThreadBound() { --thread_bound_depth; }

ThreadBoundLift::ThreadBoundLift() noexcept : lifted_(std::exchange(thread_bound_depth, 0)) {}

ThreadBoundLift::~ThreadBoundLift() { thread_bound_depth += lifted_; }

bool spawns_stackful(const CancelToken& token) noexcept { return detail::are_stackful_tasks_on() && is_for_loop(token); }

bool runs_within_another_wait() noexcept {
  return detail::Fiber::current() != nullptr && current_home != nullptr && current_home->is_hosting();
}

void wait_until_thread_is_free() {
  if (!runs_within_another_wait() || !detail::can_switch()) return;
  current_pool->wait_until_unhosted(*current_home);
}

std::optional<StackExtent> current_task_stack() noexcept {
  const detail::Fiber* fiber = detail::Fiber::current();
  if (fiber == nullptr) return std::nullopt;
  return fiber->stack();
}

bool detail::can_switch() noexcept {
  return current_pool != nullptr && blocking_depth == 0 && thread_bound_depth == 0 &&
         detail::Fiber::current() != nullptr && WaitTicker::current() == nullptr;
}

bool waits_leave_thread() noexcept { return detail::can_switch(); }

bool detail::has_fibers_to_host() noexcept {
  // Only this thread starts and ends fibers of its home: the count is its own.
  return current_home != nullptr && current_pool != nullptr && current_home->fiber_count() > 0;
}

detail::Parker* detail::host_fibers(Parker* parker) noexcept { return current_pool->host(*current_home, parker); }

void detail::stop_hosting_fibers(Parker* previous) noexcept {
  current_pool->host(*current_home, previous);
  current_pool->run_ready_nested(*current_home);
}

std::size_t detail::exchange_blocking_depth(std::size_t depth) noexcept { return std::exchange(blocking_depth, depth); }

std::size_t detail::exchange_thread_bound_depth(std::size_t depth) noexcept {
  return std::exchange(thread_bound_depth, depth);
}

bool detail::exchange_waits_yield(bool yielding) noexcept { return std::exchange(waits_yield, yielding); }

YieldingWaits::YieldingWaits() noexcept : was_yielding_(waits_yield) { waits_yield = current_pool != nullptr; }

YieldingWaits::~YieldingWaits() { waits_yield = was_yielding_; }

namespace {

const std::shared_ptr<SharedLockWaits>& lock_waits() {
  thread_local const std::shared_ptr<SharedLockWaits> waits = std::make_shared<SharedLockWaits>();
  return waits;
}

}  // namespace

SharedLockWait::SharedLockWait() : waits_(lock_waits().get()) {
  waits_->open.fetch_add(1, std::memory_order_relaxed);
  waits_->changes.fetch_add(1, std::memory_order_relaxed);
}

SharedLockWait::~SharedLockWait() {
  waits_->open.fetch_sub(1, std::memory_order_relaxed);
  waits_->changes.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const SharedLockWaits> shared_lock_waits_of_this_thread() { return lock_waits(); }

namespace detail {

namespace {
std::atomic<bool> stackful_tasks_by_default{kStackfulTasksByDefault};
}  // namespace

void set_stackful_tasks_default(bool is_on) noexcept {
  stackful_tasks_by_default.store(is_on, std::memory_order_relaxed);
}

bool are_stackful_tasks_on() noexcept {
  static const bool is_on = [] {
    const char* text = std::getenv("TARNWICK_STACKFUL_TASKS");
    if (text != nullptr && std::strcmp(text, "0") == 0) return false;
    if (text != nullptr && std::strcmp(text, "1") == 0) return true;
    return stackful_tasks_by_default.load(std::memory_order_relaxed);
  }();
  return is_on;
}

void submit(std::shared_ptr<Task> task) { shared_runtime().submit(std::move(task)); }

void submit_now(std::shared_ptr<Task> task) { shared_runtime().submit_now(std::move(task)); }

}  // namespace detail

}  // namespace tarnwick::runtime
