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
#pragma once

#include <boost/context/fiber.hpp>

#include <cstddef>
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
  const void* thread_stack_bottom_ = nullptr;  // and of the home thread's
  std::size_t thread_stack_size_ = 0;
};

// Whether a park on the calling thread may switch out now: it runs a fiber,
// outside every BlockingRegion, DelegatedWait and ThreadBound scope, with
// no wait ticker.
bool can_switch() noexcept;

}  // namespace tarnwick::runtime::detail
