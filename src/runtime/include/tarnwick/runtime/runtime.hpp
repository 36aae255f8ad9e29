// The shared runtime: one process-wide pool of worker threads that runs tasks
// (queued closures, not threads), built on first use and never shut down.
// Every thread it starts is named "tarnwick-rt".
//
// Native code is ordinary blocking code. A task that blocks in a wait of the
// kit (a future, a channel, a semaphore, a sleep) or inside a BlockingRegion
// marks its worker as blocked, and the pool wakes or starts a spare worker so
// that as many workers as the pool's size keep running. So nested waits (a
// task that waits for tasks it spawned; a Python callable called from a task
// that calls back into the module and blocks) never deadlock nor starve the
// other tasks. A worker that waits for a future whose task has not started yet
// runs that task itself. Spares are capped (512 beyond the workers): past
// that, queued tasks wait for a worker to come free, so bound fan-out with a
// Semaphore (fan_out.hpp) rather than blocking thousands of tasks at once.
// A stackful task (spawn_stackful_detached) needs no spare: where it only
// waits in the kit it switches away from its thread, which runs other tasks
// meanwhile, so thousands of such waits cost stacks of virtual memory, not
// threads.
//
//   auto handle = spawn([] { return fetch(url); });   // inherits the current token
//   Page page = handle.get();                          // waits; rethrows fetch's error
//
// The kit is the lowest layer, below core, so that the contracts above it
// (models, tools, embedders) can honour cancellation and deadlines in every
// wait without knowing who waits.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/future.hpp"

namespace tarnwick::runtime {

// Thrown when the runtime cannot be built (its threads cannot start).
// Nothing is left behind: the next use tries again.
class RuntimeBuildError : public std::runtime_error {
 public:
  explicit RuntimeBuildError(const std::string& cause)
      : std::runtime_error("failed to build the shared runtime: " + cause) {}
};

namespace detail {

// One queued closure. The pool and a waiting worker race to claim it; the one
// that wins runs it, the other skips it.
class Task {
 public:
  virtual ~Task() = default;
  // Claims the task; true for the one caller that gets to run it.
  bool claim() noexcept { return !is_claimed_.exchange(true, std::memory_order_acq_rel); }
  // Runs the body with the task's token as the current token. REQUIRES: claimed.
  virtual void run() = 0;
  // Runs in a BlockingRegion: the body blocks outside the kit (files, SQLite).
  bool is_blocking = false;
  // Runs on a fiber of its own (see spawn_stackful_detached).
  bool is_stackful = false;

 private:
  std::atomic<bool> is_claimed_{false};
};

template <class T, class Body>
class SpawnedTask final : public Task, public FutureState<T> {
 public:
  SpawnedTask(Body body, CancelToken token) : body_(std::move(body)), token_(std::move(token)) {
    this->producer_ = this;
  }
  void run() override;

 private:
  std::optional<Body> body_;  // destroyed right after it ran, on the running thread
  CancelToken token_;
};

// Whether spawn_stackful_detached runs its tasks stackful: the environment
// variable TARNWICK_STACKFUL_TASKS ("1" or "0", read once) when set, else
// the default (on, unless set_stackful_tasks_default said otherwise). Off,
// they run as spawn_detached's do.
bool are_stackful_tasks_on() noexcept;
// Replaces the build's default before the switch is first read (later calls
// change nothing): an embedding whose code cannot run on a task's own stack
// keeps such tasks off unless the environment asks for them.
void set_stackful_tasks_default(bool is_on) noexcept;

// Queues `task` on the shared runtime, building the runtime first.
void submit(std::shared_ptr<Task> task);
// The same for a task that must start at once on a thread of its own,
// however many workers are busy (see Runtime::submit_now).
void submit_now(std::shared_ptr<Task> task);

}  // namespace detail

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The number of workers that run tasks at the same time (spares started
  // for blocked workers are not counted).
  std::size_t worker_count() const noexcept;
  // Every thread the pool has started and not retired: workers and spares.
  std::size_t thread_count() const noexcept;

  // Queues `task`. Never blocks.
  void submit(std::shared_ptr<detail::Task> task);
  // Hands `task` to an idle thread or a new spare at once, whether or not a
  // worker is free, for work that other work waits for and that may block
  // where the pool cannot see it (a plain sleep, blocking I/O, a foreign
  // lock). Its thread counts as blocked while it runs. Never blocks.
  void submit_now(std::shared_ptr<detail::Task> task);

  class Pool;

 private:
  friend Runtime& shared_runtime();
  explicit Runtime(std::size_t worker_count);
  Pool* pool_;  // lives as long as the process
};

// The shared runtime, built on the first call with worker_count_for(
// available_parallelism()) workers; concurrent first calls wait for the one
// build. Throws RuntimeBuildError when the build fails.
Runtime& shared_runtime();
// True once the shared runtime exists. Never builds it.
bool is_shared_runtime_built() noexcept;
// True on a thread the runtime started.
bool on_runtime_thread() noexcept;

// The number of processors this process may run on: the size of its CPU
// affinity set, reduced to its control group's CPU quota when one is set
// (at least 1). nullopt when it cannot be determined.
std::optional<std::size_t> available_parallelism();
// The pool size for an available parallelism: at least 2; 4 when unknown.
std::size_t worker_count_for(std::optional<std::size_t> available_parallelism) noexcept;

// Marks the calling thread as blocked outside the kit for the scope's life
// (a blocking system call, a foreign lock held by work that may need this
// pool). Not for waiting on the interpreter lock: a spare would only queue
// for it too.
// On a runtime worker the pool compensates with a spare worker; on other
// threads it does nothing. Nests.
class BlockingRegion {
 public:
  // kWaitOnly: the region does nothing but wait (a park, a poll), so that
  // under YieldingWaits its worker may sleep under the batch policy.
  enum class Kind { kWork, kWaitOnly };

  explicit BlockingRegion(Kind kind = Kind::kWork) noexcept;
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  bool is_counted_;
  bool is_batch_ = false;
};

// For the scope's life, the calling task's waits hold its thread, as every
// wait of a task that is not stackful does: for code whose state lives in
// the thread itself while it waits (a Python thread state with frames on
// it, the interpreter lock's hold count, a foreign library's thread
// locals). A stackful task's waits otherwise switch away from its thread,
// which runs other tasks meanwhile. Nests; any thread.
class ThreadBound {
 public:
  ThreadBound() noexcept;
  ~ThreadBound();
  ThreadBound(const ThreadBound&) = delete;
  ThreadBound& operator=(const ThreadBound&) = delete;
};

// For the scope's life, lifts the calling task's ThreadBound scopes: for a
// wait inside them that leaves nothing of the task's in its thread (the
// interpreter lock released and no Python frame of the task's on the
// thread's state), so that a stackful task's wait there switches away like
// any other. Nests; any thread; destroyed on the thread that made it.
class ThreadBoundLift {
 public:
  ThreadBoundLift() noexcept;
  ~ThreadBoundLift();
  ThreadBoundLift(const ThreadBoundLift&) = delete;
  ThreadBoundLift& operator=(const ThreadBoundLift&) = delete;

 private:
  std::size_t lifted_;
};

// A stackful task's thread, held by a wait of another of its tasks that
// cannot switch away (a module call from Python code, a BlockingRegion),
// runs the thread's ready stackful tasks from within that wait, on top of
// it: the waiting task cannot go on before they switch away or end. True
// when the calling task runs so now.
bool runs_within_another_wait() noexcept;
// Parks the calling stackful task until its thread is back in its own loop,
// when it runs within another task's wait: for work that must not run on
// top of that task (Python code on the thread state under which the other
// task's frames wait, which an interrupt aimed at them may reach). Returns
// at once elsewhere, and where its waits cannot switch away. Not woken by a
// cancel: the wait below it ends first.
void wait_until_thread_is_free();

// The stack the calling code runs on when it is a stackful task's own: its
// lowest usable address and its size. nullopt on a thread's own stack.
struct StackExtent {
  void* lowest = nullptr;
  std::size_t size = 0;
};
std::optional<StackExtent> current_task_stack() noexcept;

// Whether a task spawned with `token` (by spawn, or a TaskSet's spawn) runs
// stackful: with stackful tasks on, the tasks of work done for an event
// loop (is_for_loop) do, since such work waits for that loop and for the
// calls its coroutines await, and a thread held per wait is what thousands
// of awaited runs cannot afford. spawn_now's and spawn_blocking's never do.
bool spawns_stackful(const CancelToken& token) noexcept;

// True when the calling task's waits in the kit switch away from its thread
// now (a stackful task outside every BlockingRegion and ThreadBound scope):
// code that would otherwise block its thread (drive I/O itself, sleep on a
// condition variable) waits in the kit instead.
bool waits_leave_thread() noexcept;

// For the scope's life, the calling runtime worker's waits end without
// preempting the thread that runs where it wakes up: for work done on behalf
// of an event loop (an awaited call, an async iterator's producer). Such
// workers are woken (the bytes of their replies arrived) while the loop's
// thread runs; on a busy machine a burst of them preempted the loop again
// and again, each time sending it back behind the other programs' threads
// for a whole slice, so that its timers fired milliseconds late. While such
// a worker sleeps in a wait-only region (the kit's waits, an HTTP reply's)
// it runs under SCHED_BATCH, which the kernel never lets preempt on wake-up:
// it starts at once on an idle processor, as before, and on a busy one when
// the running thread's slice ends. It switches back before it runs anything,
// so nothing it runs or starts (threads, processes) has the batch policy.
// Only a thread that was under the default policy changes; on other threads,
// and on threads the runtime did not start, it does nothing. Nests.
class YieldingWaits {
 public:
  YieldingWaits() noexcept;
  ~YieldingWaits();
  YieldingWaits(const YieldingWaits&) = delete;
  YieldingWaits& operator=(const YieldingWaits&) = delete;

 private:
  bool was_yielding_;
};

// A thread's waits for a lock that every task of its kind needs (the Python
// interpreter lock): the scopes open now, and a count raised as each opens
// and closes, so that a reader that looks now and then learns of waits
// between its looks too.
struct SharedLockWaits {
  std::atomic<int> open{0};
  std::atomic<std::uint64_t> changes{0};
};

// Marks the calling thread, for the scope's life, as waiting for such a
// lock. Code that would bring more threads to run such tasks (a graph's
// runners) holds back while one of its threads waits: another thread would
// only queue for the lock too. Nests; costs a few relaxed atomic operations.
class SharedLockWait {
 public:
  SharedLockWait();
  ~SharedLockWait();
  SharedLockWait(const SharedLockWait&) = delete;
  SharedLockWait& operator=(const SharedLockWait&) = delete;

 private:
  SharedLockWaits* waits_;
};

// The calling thread's waits, readable from any thread for as long as the
// pointer is held.
std::shared_ptr<const SharedLockWaits> shared_lock_waits_of_this_thread();

// The handle of a spawned task: wait for its result, or cancel it. Dropping
// the handle detaches the task, which runs on. Move-only.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(Future<T> future, CancelToken token) : future_(std::move(future)), token_(std::move(token)) {}

  bool valid() const noexcept { return future_.valid(); }
  bool is_finished() const noexcept { return future_.is_ready(); }
  // As Future::wait: true when finished, false when the deadline passed;
  // throws Cancelled when the current token (or `token`) is cancelled.
  bool wait(Deadline deadline = Deadline::never()) { return future_.wait(deadline); }
  bool wait(Deadline deadline, const CancelToken& token) { return future_.wait(deadline, token); }
  // Waits, then returns the task's value or rethrows its exception (Cancelled
  // when the task was cancelled before it started or stopped by its token).
  // REQUIRES: called once.
  T get() { return future_.get(); }
  Outcome<T> outcome() { return future_.outcome(); }

  // Cancels the task's token: a task that has not started never runs its
  // body, a running one sees its waits throw Cancelled. Does not wait.
  void cancel() const noexcept { token_.cancel(); }
  const CancelToken& token() const noexcept { return token_; }
  Future<T> release_future() && { return std::move(future_); }

 private:
  Future<T> future_;
  CancelToken token_;
};

// Runs `body()` as a task on the shared runtime, with a child of the calling
// thread's current token as the task's current token. The result or the
// exception lands in the handle. Never blocks (builds the runtime on first
// use, which may throw RuntimeBuildError).
template <class F>
auto spawn(F&& body) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>>;
// The same with a new root token: the task is not cancelled with the caller.
// For work that outlives the call that started it.
template <class F>
auto spawn_detached(F&& body) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>>;
// The same as spawn for a body that blocks outside the kit (files, SQLite,
// CPU-heavy loops): its worker counts as blocked while it runs.
template <class F>
auto spawn_blocking(F&& body) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>>;
// The same as spawn_detached for a body that spends its time waiting (an
// awaited call's HTTP round trip): it runs on a small stack of its own, and
// where it only waits in the kit (a future, a channel, a semaphore, a
// sleep, an HTTP reply) outside every BlockingRegion and ThreadBound scope,
// it leaves its thread to other tasks until it is woken, then runs on where
// it stopped, on the same thread. Such waits need no spare thread, so that
// thousands of them cost stacks of virtual memory, not threads.
template <class F>
auto spawn_stackful_detached(F&& body) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>>;
// The same as spawn for a body that must start at once on a thread of its
// own, however busy the workers are (Runtime::submit_now): one that may block
// where the runtime cannot see (a Python callable) while the caller goes on.
template <class F>
auto spawn_now(F&& body) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>>;

}  // namespace tarnwick::runtime

#include "tarnwick/runtime/runtime-inl.hpp"
