// The worker pool behind the shared runtime. Private to the runtime.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/spin.hpp"

namespace tarnwick::runtime {

namespace detail {
class Fiber;
class Parker;
}  // namespace detail

// A pool thread's own: where it sleeps when it has nothing to do, and the
// fibers it started that are ready to run again (a fiber runs only on the
// thread that started it). Lives as long as its thread, which does not end
// while fibers it started are left.
class Home {
 public:
  explicit Home(Runtime::Pool& pool) noexcept : pool_(pool) {}
  // Queues a switched-out fiber of this home to run again, waking the
  // thread if it sleeps. Any thread.
  void make_ready(detail::Fiber& fiber) noexcept;
  // Fibers started here and not ended. REQUIRES: on its own thread, the
  // only one that changes the count.
  std::size_t fiber_count() const noexcept { return fibers_; }
  // Whether it runs fibers from within a task's wait now. REQUIRES: on its
  // own thread.
  bool is_hosting() const noexcept { return hosting_depth_ > 0; }

 private:
  friend class Runtime::Pool;
  Runtime::Pool& pool_;
  std::condition_variable wake_;
  detail::Fiber* ready_head_ = nullptr;  // guarded by the pool's mutex_: linked through ready_next
  detail::Fiber* ready_tail_ = nullptr;  // guarded by the pool's mutex_
  std::size_t fibers_ = 0;      // guarded by the pool's mutex_ (changed by this thread only): started here, not ended
  std::size_t yielding_ = 0;    // guarded by the pool's mutex_: of them, parked under YieldingWaits
  detail::Parker* host_ = nullptr;  // guarded by the pool's mutex_: a task's park holding the thread now
  std::size_t hosting_depth_ = 0;   // this thread's alone: runs of ready fibers from within a wait open now
  std::vector<detail::Fiber*> held_back_;  // this thread's alone: fibers waiting for it to be back in its loop
  bool is_notified_ = false;    // guarded by the pool's mutex_: woken for queued work
  std::atomic<bool> has_ready_{false};  // ready_head_ != nullptr, readable without the mutex
};

// Workers take queued tasks while fewer than `worker_count` of them are
// running a task unblocked. A worker that blocks (BlockingRegion) stops
// counting as running; when work is queued the pool then wakes an idle
// worker or starts a spare one, up to kMaxSpareThreads beyond the workers
// and the threads parked in a DelegatedWait.
// Spares that stay idle for kSpareIdleTime end.
//
// Waking a sleeping thread costs system calls, so a worker that runs out of
// work first searches (spins, within an adaptive budget) for more, and the pool wakes a sleeping
// worker only when no one is searching, at most one per queued task; each
// worker that takes a task wakes the next one if more work is waiting.
//
// Each thread sleeps on a condition variable of its own (its Home), so that
// a fiber made ready wakes the one thread that may run it.
//
// A stackful task (Task::is_stackful) runs on a fiber of the thread that
// takes it; while it is switched out waiting, its thread is not running it
// and takes other work. Its thread runs it again before any queued task
// once it is ready, whatever the number of running workers. While a thread
// has fibers it takes only stackful tasks: a task that blocks its thread
// where the kit cannot see (a pipe's reader, a file) would hold them up.
// (A park of the kit that holds such a thread runs its ready fibers: see
// host_fibers.)
//
// Tasks submitted with submit_now() do not wait for a running worker to come
// free: each gets an idle thread or a new spare at once, and while it runs
// its thread counts as blocked (it may block where the pool cannot see).
class Runtime::Pool {
 public:
  static constexpr std::size_t kMaxSpareThreads = 512;
  static constexpr auto kSpareIdleTime = std::chrono::seconds(10);
  static constexpr int kMinSearchSpins = 64;
  static constexpr int kMaxSearchSpins = 4096;

  // Starts `worker_count` workers. Throws RuntimeBuildError when a thread
  // cannot start; the threads already started are stopped and joined first.
  explicit Pool(std::size_t worker_count);

  std::size_t worker_count() const noexcept { return worker_count_; }
  std::size_t thread_count() const noexcept;
  void submit(std::shared_ptr<detail::Task> task);
  void submit_now(std::shared_ptr<detail::Task> task);
  void enter_blocking() noexcept;
  void leave_blocking() noexcept;
  // A thread in a DelegatedWait: blocked (when `blocks`), and outside the
  // spare cap until it leaves.
  void enter_delegated(bool blocks) noexcept;
  void leave_delegated(bool blocks) noexcept;

  // The pool whose worker is the calling thread, or null.
  static Pool* current() noexcept;

  // Home::make_ready's work, under the pool's mutex.
  void make_ready(Home& home, detail::Fiber& fiber) noexcept;
  // Makes `parker` (or none) the park that holds `home`'s thread, which a
  // fiber made ready unparks; returns the one before. Unparks `parker` at
  // once when fibers are ready already.
  detail::Parker* host(Home& home, detail::Parker* parker) noexcept;
  // Runs `home`'s ready fibers on its thread from within a task's wait.
  void run_ready_nested(Home& home);
  // Parks the calling fiber of `home` until its thread runs none of its
  // tasks' waits (see wait_until_thread_is_free). REQUIRES: on the fiber,
  // which may switch.
  void wait_until_unhosted(Home& home);
  // Makes the fibers held back until now ready again. Returns whether there
  // were any. REQUIRES: `lock` held, on `home`'s thread in its own loop.
  bool release_held_back(std::unique_lock<std::mutex>& lock, Home& home);

 private:
  void start_thread_locked();  // throws std::system_error
  // Starts a spare unless the cap is reached or no thread can start.
  void start_spare_locked() noexcept;
  void enqueue(std::deque<std::shared_ptr<detail::Task>>& queue, std::shared_ptr<detail::Task> task);
  // Gets queued work going when it could run now: starts a spare, or returns
  // true when the caller must wake one sleeping worker (after unlocking).
  bool plan_wake_locked() noexcept;
  // The same for tasks of submit_now(), which need a thread each whatever
  // the number of running workers.
  bool plan_wake_now_locked() noexcept;
  void run_task(std::unique_lock<std::mutex>& lock, std::shared_ptr<detail::Task> task, bool counts_as_running);
  // Runs a stackful task on a new fiber of `home` (on the thread itself when
  // no fiber can be made), or a ready fiber of `home` again, until it parks
  // or ends. REQUIRES: `lock` held; held again on return.
  void run_on_fiber(std::unique_lock<std::mutex>& lock, Home& home, std::shared_ptr<detail::Task> task);
  void resume_fiber(std::unique_lock<std::mutex>& lock, Home& home, detail::Fiber* fiber);
  detail::Fiber* pop_ready_locked(Home& home) noexcept;
  // Wakes one sleeping thread for queued work, when the caller's plan said
  // so. Under the mutex: the sleeper's Home may go once it is let go.
  void notify_if(bool should_wake) noexcept;
  // Sleeps on `home` until woken or kSpareIdleTime passed; true when woken.
  bool sleep_locked(std::unique_lock<std::mutex>& lock, Home& home);
  void update_queued_locked() noexcept;
  // Spins briefly, without the mutex, until work is queued or a fiber of
  // `home` is ready; false if none came.
  bool search_for_work(const Home& home) noexcept;
  void work();

  const std::size_t worker_count_;
  mutable std::mutex mutex_;
  std::vector<Home*> sleepers_;  // guarded by mutex_: asleep and not yet woken for queued work, latest last
  std::deque<std::shared_ptr<detail::Task>> queue_;  // guarded by mutex_: tasks that are not stackful
  std::deque<std::shared_ptr<detail::Task>> stackful_queue_;  // guarded by mutex_
  std::deque<std::shared_ptr<detail::Task>> now_queue_;  // guarded by mutex_: tasks of submit_now()
  std::size_t threads_ = 0;  // guarded by mutex_: started and not ended
  std::size_t idle_ = 0;     // guarded by mutex_: waiting for work
  std::size_t running_ = 0;  // guarded by mutex_: running a task, not blocked
  std::size_t searching_ = 0;  // guarded by mutex_: spinning for work
  std::size_t starting_ = 0;   // guarded by mutex_: started, not yet looking for work
  std::size_t delegated_ = 0;  // guarded by mutex_: threads in a DelegatedWait, outside the spare cap
  std::size_t wakeups_pending_ = 0;  // guarded by mutex_: notified, not yet awake
  std::atomic<std::size_t> queued_{0};  // the three queues' sizes, readable without the mutex
  bool is_stopping_ = false;  // guarded by mutex_: only a failed build stops
  // How long a worker out of work searches before it sleeps: long while work
  // keeps coming soon after, short once searches keep finding nothing.
  SpinBudget search_budget_{kMinSearchSpins, kMaxSearchSpins};
};

}  // namespace tarnwick::runtime
