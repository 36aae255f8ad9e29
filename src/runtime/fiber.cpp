#include "fiber.hpp"

#include "tarnwick/runtime/forced_unwind.hpp"
#include "tarnwick/runtime/fork.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "cancel_state.hpp"
#include "fiber_stacks.hpp"
#include "pool.hpp"
#include "tarnwick/trace/trace.hpp"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNWICK_FIBER_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define TARNWICK_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TARNWICK_FIBER_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_FIBER_ASAN 1
#endif

#ifdef TARNWICK_FIBER_TSAN
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif
#ifdef TARNWICK_FIBER_ASAN
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, std::size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, std::size_t* size_old);
}
#endif

namespace tarnwick::runtime::detail {

namespace ctx = boost::context;

namespace {

thread_local Fiber* running_fiber = nullptr;

// Tells the sanitizers built in that the thread leaves for another stack:
// ThreadSanitizer's fiber `to`, AddressSanitizer's stack of `size` bytes
// above `bottom`. Returns the token AddressSanitizer's finish of the switch
// takes (null without it).
void* announce_switch([[maybe_unused]] void* to, [[maybe_unused]] const void* bottom,
                      [[maybe_unused]] std::size_t size) noexcept {
  void* fake_stack = nullptr;
#ifdef TARNWICK_FIBER_TSAN
  __tsan_switch_to_fiber(to, 0);
#endif
#ifdef TARNWICK_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fake_stack, bottom, size);
#endif
  return fake_stack;
}

}  // namespace

// The thread_locals that belong to the running task rather than to its
// thread: swapped with the thread's own at every switch.
struct Fiber::TaskState {
  const CancelToken* token = nullptr;
  WaitTicker* ticker = nullptr;
  bool waits_yield = false;
  std::size_t blocking_depth = 0;
  std::size_t thread_bound_depth = 0;
  std::shared_ptr<trace::SpanRecord> span;

  void swap_with_thread() noexcept {
    token = exchange_current_token(token);
    ticker = exchange_current_ticker(ticker);
    waits_yield = exchange_waits_yield(waits_yield);
    blocking_depth = exchange_blocking_depth(blocking_depth);
    thread_bound_depth = exchange_thread_bound_depth(thread_bound_depth);
    span = trace::exchange_current_span(std::move(span));
  }
};

bool Fiber::waits_yield() const noexcept { return saved_->waits_yield; }

Fiber::Fiber(std::shared_ptr<Task> task, Home& home)
    : task_(std::move(task)), home_(home), saved_(std::make_unique<TaskState>()), forks_at_start_(forks_of_this_process()) {
  parker_.fiber_ = this;
  context_ = ctx::fiber(std::allocator_arg, KeptStacks(&stack_bottom_, &stack_size_),
                        [this](ctx::fiber&& thread_side) {
                          enter_body(std::move(thread_side));
                          return std::move(context_);
                        });
#ifdef TARNWICK_FIBER_TSAN
  sanitizer_fiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#ifdef TARNWICK_FIBER_TSAN
  if (sanitizer_fiber_ != nullptr) __tsan_destroy_fiber(sanitizer_fiber_);
#endif
}

Fiber* Fiber::current() noexcept { return running_fiber; }

bool Fiber::switch_in() {
#ifdef TARNWICK_FIBER_TSAN
  thread_sanitizer_context_ = __tsan_get_current_fiber();
#endif
  [[maybe_unused]] void* const fake_stack = announce_switch(sanitizer_fiber_, stack_bottom_, stack_size_);
  // Returns when the fiber parks (its side comes back) or ends (empty).
  // From within another task's wait (see host_fibers), that task may be a
  // fiber itself: it is the running one again after.
  Fiber* const outer = running_fiber;
  context_ = std::move(context_).resume();
  running_fiber = outer;
#ifdef TARNWICK_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  if (has_ended_) return true;
  // Now that its stack is left, the fiber may be made ready by anyone: if
  // its permit came meanwhile, at once.
  if (!parker_.settle_switched_out()) home_.make_ready(*this);
  return false;
}

void Fiber::switch_out() {
  saved_->swap_with_thread();
  running_fiber = nullptr;
  [[maybe_unused]] void* const fake_stack =
      announce_switch(thread_sanitizer_context_, thread_stack_bottom_, thread_stack_size_);
  // The thread's side, which resumed us, is in context_ while we run.
  context_ = std::move(context_).resume();
#ifdef TARNWICK_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, &thread_stack_bottom_, &thread_stack_size_);
#endif
  running_fiber = this;
  saved_->swap_with_thread();
}

void Fiber::enter_body(ctx::fiber&& thread_side) {
#ifdef TARNWICK_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &thread_stack_bottom_, &thread_stack_size_);
#endif
  context_ = std::move(thread_side);
  running_fiber = this;
  saved_->swap_with_thread();
  on_forced_unwind([&] { task_->run(); },
                   [] {
                     // The thread is being ended (a Python thread state
                     // unwound at the interpreter's exit): the unwind cannot
                     // leave this stack, and the process is about to end.
                     // Never leaving the handler keeps it here.
                     for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                   });
  // What the task captured goes here, on its own thread, as a plain task's.
  task_.reset();
  saved_->swap_with_thread();
  running_fiber = nullptr;
  has_ended_ = true;
#ifdef TARNWICK_FIBER_TSAN
  __tsan_switch_to_fiber(thread_sanitizer_context_, 0);
#endif
#ifdef TARNWICK_FIBER_ASAN
  // This stack is about to be released: no fake stack to keep.
  __sanitizer_start_switch_fiber(nullptr, thread_stack_bottom_, thread_stack_size_);
#endif
}

bool Fiber::is_from_before_a_fork() const noexcept { return forks_at_start_ != forks_of_this_process(); }

void make_fiber_ready(Fiber& fiber) noexcept {
  // A deadline the child kept wakes a parent's fiber: its home's memory may
  // be a new thread's stack by now.
  if (fiber.is_from_before_a_fork()) return;
  fiber.home().make_ready(fiber);
}

}  // namespace tarnwick::runtime::detail
