#include "fiber.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <sys/mman.h>

#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "cancel_state.hpp"
#include "pool.hpp"
#include "tarnwick/runtime/fork.hpp"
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

// Deep enough for the deepest path a task takes (a provider's call through
// retries, a graph run's superstep, libcurl's callbacks) and for the Python
// code a graph's or an agent's run calls on it: a thread's default size,
// which the interpreters' recursion limits assume. Before 3.14 they bound
// the C recursion of Python code by a count (3.13 lets json.dumps nest ten
// thousand levels deep), not by the stack's addresses: on 1 MiB a nested
// list that a thread's stack encodes to a RecursionError overflowed into
// the guard page. Virtual memory only (ten thousand calls in flight map 80
// GiB of address space, of which they touch a few pages each), and a guard
// page below it turns an overflow into a fault.
constexpr std::size_t kStackBytes = 8 * 1024 * 1024;
// Stacks kept for the next fibers: mapping and unmapping one costs system
// calls; a burst of calls reuses the stacks of the ones that ended.
constexpr std::size_t kKeptStacks = 256;

thread_local Fiber* running_fiber = nullptr;

struct StackCache {
  std::mutex mutex;
  std::vector<ctx::stack_context> kept;  // guarded by mutex
};
StackCache* const stack_cache = new StackCache();  // never freed: fibers may end during static destruction

// A fork child keeps the stacks (its copy of the memory), not a lock held
// by a thread it lacks.
void lock_stacks_for_fork() { stack_cache->mutex.lock(); }
void unlock_stacks_after_fork() { stack_cache->mutex.unlock(); }
[[maybe_unused]] const bool stack_fork_handlers_registered = register_fork_handlers(
    ForkStage::kRuntime, {lock_stacks_for_fork, unlock_stacks_after_fork, unlock_stacks_after_fork});

// A stack of kStackBytes above a guard page, mapped without reserving swap:
// only the pages a fiber touches cost memory. Throws std::bad_alloc when
// the system gives no mapping.
ctx::stack_context map_stack() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mapped = kStackBytes + page;
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  if (::mprotect(base, page, PROT_NONE) != 0) {
    ::munmap(base, mapped);
    throw std::bad_alloc();
  }
  ctx::stack_context stack;
  stack.size = kStackBytes;
  stack.sp = static_cast<char*>(base) + mapped;  // stacks grow down from the top
  return stack;
}

void unmap_stack(ctx::stack_context& stack) noexcept {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ::munmap(static_cast<char*>(stack.sp) - stack.size - page, stack.size + page);
}

// Guarded stacks of kStackBytes, from the cache when it has one. Tells the
// fiber where its stack lies (AddressSanitizer needs it).
class CachedStack {
 public:
  CachedStack(const void** bottom, std::size_t* size) noexcept : bottom_(bottom), size_(size) {}

  ctx::stack_context allocate() {
    ctx::stack_context stack;
    {
      std::lock_guard lock(stack_cache->mutex);
      if (!stack_cache->kept.empty()) {
        stack = stack_cache->kept.back();
        stack_cache->kept.pop_back();
      }
    }
    if (stack.sp == nullptr) stack = map_stack();
    *bottom_ = static_cast<const char*>(stack.sp) - stack.size;
    *size_ = stack.size;
    return stack;
  }

  void deallocate(ctx::stack_context& stack) noexcept {
    {
      std::lock_guard lock(stack_cache->mutex);
      if (stack_cache->kept.size() < kKeptStacks) {
        // The vector keeps its room: reserved once, pushing cannot throw.
        if (stack_cache->kept.capacity() < kKeptStacks) stack_cache->kept.reserve(kKeptStacks);
        stack_cache->kept.push_back(stack);
        return;
      }
    }
    unmap_stack(stack);
  }

 private:
  const void** bottom_;
  std::size_t* size_;
};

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
    : task_(std::move(task)), home_(home), saved_(std::make_unique<TaskState>()) {
  parker_.fiber_ = this;
  context_ = ctx::fiber(std::allocator_arg, CachedStack(&stack_bottom_, &stack_size_),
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
  __tsan_switch_to_fiber(sanitizer_fiber_, 0);
#endif
#ifdef TARNWICK_FIBER_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, stack_bottom_, stack_size_);
#endif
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
#ifdef TARNWICK_FIBER_TSAN
  __tsan_switch_to_fiber(thread_sanitizer_context_, 0);
#endif
#ifdef TARNWICK_FIBER_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, thread_stack_bottom_, thread_stack_size_);
#endif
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
  try {
    task_->run();
  } catch (abi::__forced_unwind&) {
    // The thread is being ended (a Python thread state unwound at the
    // interpreter's exit): the unwind cannot leave this stack, and the
    // process is about to end. Never leaving the handler keeps it here.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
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

void make_fiber_ready(Fiber& fiber) noexcept { fiber.home().make_ready(fiber); }

}  // namespace tarnwick::runtime::detail
