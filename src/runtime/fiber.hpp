// Stackful tasks: a task that may wait runs on a small stack of its own,
// and where it only waits it switches back to the thread that runs it,
// which runs other tasks meanwhile. Private to the runtime.
//
// A fiber is bound to the pool thread that started it (its home): Python
// thread states and thread_locals belong to threads, and a compiler may keep
// a thread_local's address across a call, so a fiber never moves. What the
// kit keeps per task in thread_locals (the current token, the wait ticker,
// YieldingWaits, the current trace span) is saved when a fiber switches out
// and put back when it switches in.
//
// A fiber switches only in a park of the kit (Parker::park_until), only when
// nothing pins it to its thread (see can_switch), and never with the
// interpreter lock held: that is taken through a ThreadBound scope.
//
// Why and how awaited calls hold no thread (the design of stackful tasks):
// a call that waits can hold no thread. The runtime's tasks that may wait are stackful
// (`spawn_stackful_detached`: the awaitable's task and a loop's stream producers): each runs on a
// guarded stack of its own (8 MiB of virtual memory above a guard page: Python code a run calls
// may recurse on it; boost.context's `fiber`, `libboost-context-dev` in bookworm, Boost licence,
// linked statically). Every stack a fiber leaves is kept for the next one, holding only its top
// pages (a deep fiber's pages below are given back as it leaves), and those beyond 256
// that go unused for ten idle seconds are given back (`fiber_stacks.hpp`): mapping and unmapping a
// stack per call cost a burst of a thousand calls more than their own work, the unmapping's flush
// of every other processor's address cache above all. Where a task only waits in the kit
// (`Parker`, so every future, channel, semaphore, sleep and notifier; an HTTP transfer's wait,
// which then leaves driving libcurl to the reactor's own thread) it switches back to the thread
// that started it, which runs other tasks; the waker queues it on that thread again. This
// multiplexes every blocking-style path at once (decorators, retries and rate limits, graph
// supersteps, agents), where a readiness path from the reactor up (the other design) would rewrite
// each layer twice, blocking and callback. Rules of the switch: never with the interpreter lock
// held nor with Python frames on the thread's state (`PythonLock` holds a `ThreadBound` scope:
// waits under it hold their thread), nor inside a `BlockingRegion` or `DelegatedWait`, nor with a
// `WaitTicker`. A run that waits for a coroutine on an awaiting loop (an async node, tool or
// target: `run_on_loop`) does so with the lock released and, when no Python frame of its task's is
// live (the callable returned the coroutine and left), lifts its `ThreadBound` scopes for the wait
// (`ThreadBoundLift`) and sets aside the interrupts aimed at its thread, so that it parks like any
// wait; with a frame live (a module call from a node's Python code) it holds its thread as before.
// The tasks that work for a loop spawns (`spawn`, a `TaskSet`'s: an agent's tool calls, an eval's
// cases, a graph's runners) are stackful too (`spawns_stackful`). Python code runs on the fiber's
// stack, 8 MiB of address space like a thread's, which the interpreters' recursion limits assume
// (3.13 lets C code such as `json.dumps` nest ten thousand levels deep); from 3.14, which bounds
// recursion by the stack's addresses, every take of the lock tells the interpreter which stack it
// runs on (`PyUnstable_ThreadState_SetStackProtection`, looked up at run time); with an
// interpreter that bounds it so and lacks those calls, stackful tasks stay off unless asked for
// (`keep_python_off_untold_stacks`). A fiber resumes only on the thread that started it (Python
// thread states and `thread_local`s are bound to their thread; the kit's per-task state, the
// current token, wait ticker, `YieldingWaits`, region depths and the current trace span, is
// swapped per task), so a task that must run on time (a lease's renewal) is a plain one: a fiber
// waits behind whatever its thread runs meanwhile, a node blocked in Python included.
// ThreadSanitizer and AddressSanitizer are told of each stack and switch; a fork child drops the
// parked fibers with the runtime, and a deadline the child keeps wakes none of them (their homes
// lay on the parent's threads' stacks); synchronous calls run on the caller's own
// thread as before. A waiting fiber needs no spare thread. Since a fiber can run only on its
// thread, a thread with fibers takes only stackful tasks (a task that blocks its thread outside
// the kit, a pipe's reader, would hold them up), and a wait of the kit that holds such a thread (a
// module call from a node's Python code, a `BlockingRegion`) runs the thread's ready fibers from
// within the wait. Such a fiber goes on into Python only once its thread is free
// (`wait_until_thread_is_free`, released by the thread's loop): where it would take the lock above
// another task's live Python code (`PythonLock`), or take it back after its wait for a coroutine
// (a node chain goes on into its next node under that hold); above the host's frames its code
// would be their callee, reachable by an interrupt aimed at them, and a run's next node that
// waited in the same rate limit's queue as the node below it deadlocked. A fiber so run that takes
// an operating-system lock its host holds would still deadlock it. A thread sleeping while fibers
// of a loop's work wait sleeps under `SCHED_BATCH`, as their waits did. It is on by default;
// `TARNWICK_STACKFUL_TASKS=0` turns it off (the tasks then run as plain ones, each holding its
// thread while it waits). Why fibers and not parked threads: a thread woken by another costs 6.7
// us a round trip, 2,000 parked threads 16 MiB of user memory and 32 MiB of kernel stacks, where
// boost.context's switch costs tens of nanoseconds (it saves no signal mask; `swapcontext`'s two
// system calls cost 1.1 us). With fibers, 5,000 concurrent `ainvoke`, 1,500 awaited graph runs
// with coroutine nodes and 1,500 agent runs with coroutine tools run on about a dozen threads
// (before: waves of the cap of about 520). With fibers off (or a Python frame live) an awaited run
// parks its thread outside the pool's spare count (`DelegatedWait`), and so does the loop of a
// wide superstep of such work waiting for its runners (`runtime::mark_for_loop`, set by
// `LoopWorkScope`). A stackful task's `wait_fd` parks too: one epoll set and one thread of the
// runtime's own (`src/runtime/fd_poller.*`, started on first use, forgotten by a fork child) watch
// a duplicate of the descriptor per wait; the hop through that thread costs about 10 us of
// processor a wait against 3-7 on the waiting thread (`bench/fd_wait`). Elsewhere (not stackful, a
// Python frame live, a ticker) `wait_fd` polls on its own thread, and the HTTP driver's wait of a
// synchronous call holds its thread too.
#pragma once

#include <boost/context/fiber.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "parker.hpp"
#include "task_locals.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::runtime {
class Home;
}  // namespace tarnwick::runtime

namespace tarnwick::runtime::detail {

class Fiber {
 public:
  // A fiber that will run `task` (claimed) at its first switch_in.
  Fiber(std::shared_ptr<Task> task, Home& home);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // The fiber the calling thread runs now, or null.
  static Fiber* current() noexcept;

  // On the home thread, outside every fiber: runs the fiber until it parks
  // or ends. True when it ended; when it parked, it has been made ready
  // again already if its permit came before the switch.
  bool switch_in();

  // In the fiber: switches back to the home thread until unpark() is called
  // on the fiber's parker (which makes it ready on its home).
  void switch_out();

  Parker& parker() noexcept { return parker_; }
  // Where the fiber's stack lies (below it, its guard page).
  StackExtent stack() const noexcept { return {const_cast<void*>(stack_bottom_), stack_size_}; }
  Home& home() noexcept { return home_; }
  // Whether a fork came after the fiber was made: then its home thread, and
  // the home that lay on that thread's stack, stayed in the parent, and the
  // fiber never runs in this process.
  bool is_from_before_a_fork() const noexcept;

  // Whether it parked under YieldingWaits. REQUIRES: switched out.
  bool waits_yield() const noexcept;

  Fiber* ready_next = nullptr;  // guarded by the pool's mutex: the next in its home's ready queue
  bool is_counted_yielding = false;  // guarded by the pool's mutex: in its home's yielding_
  bool is_held_back = false;  // its home thread's alone: in its home's held_back_

 private:
  struct TaskState;
  void enter_body(boost::context::fiber&& thread_side);

  std::shared_ptr<Task> task_;
  Home& home_;
  Parker parker_;
  boost::context::fiber context_;  // the fiber's side while it is out, the thread's side while it runs
  bool has_ended_ = false;
  std::unique_ptr<TaskState> saved_;  // the task's thread_locals while it is out
  void* sanitizer_fiber_ = nullptr;   // ThreadSanitizer's fiber, when built with it
  void* thread_sanitizer_context_ = nullptr;
  const void* stack_bottom_ = nullptr;  // the fiber's stack, for AddressSanitizer and the interpreter
  std::size_t stack_size_ = 0;
  // Forks so far when the fiber was made: its home thread is the parent's
  // in a child of a later fork.
  std::uint64_t forks_at_start_ = 0;
  const void* thread_stack_bottom_ = nullptr;  // and of the home thread's
  std::size_t thread_stack_size_ = 0;
};

// Whether a park on the calling thread may switch out now: it runs a fiber,
// outside every BlockingRegion, DelegatedWait and ThreadBound scope, with
// no wait ticker.
bool can_switch() noexcept;

}  // namespace tarnwick::runtime::detail
