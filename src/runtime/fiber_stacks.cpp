#include "fiber_stacks.hpp"

#include <unistd.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::runtime::detail {

namespace ctx = boost::context;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Deep enough for the deepest path a task takes (a provider's call through
// retries, a graph run's superstep, libcurl's callbacks) and for the Python
// code a graph's or an agent's run calls on it: a thread's default size,
// which the interpreters' recursion limits assume. Before 3.14 they bound
// the C recursion of Python code by a count (3.13 lets json.dumps nest ten
// thousand levels deep), not by the stack's addresses: on 1 MiB a nested
// list that a thread's stack encodes to a RecursionError overflowed into
// the guard page. Virtual memory only (ten thousand calls in flight map 80
// GiB of address space, of which they touch a page or two each), and a
// guard page below it turns an overflow into a fault.
constexpr std::size_t kStackBytes = 8 * 1024 * 1024;

struct Kept {
  std::mutex mutex;
  // The most recently left last: a fiber takes the one whose pages are
  // likeliest to be in the caches still.
  std::vector<ctx::stack_context> stacks;  // guarded by mutex
  // The fewest kept since interval_start: the stacks below that index have
  // not been taken since.
  std::size_t low_water = 0;  // guarded by mutex
  SteadyClock::time_point interval_start = SteadyClock::now();  // guarded by mutex
};
Kept* const kept = new Kept();  // never freed: fibers may end during static destruction

// A fork child keeps the stacks (its copy of the memory), not a lock held
// by a thread it lacks.
void lock_stacks_for_fork() { kept->mutex.lock(); }
void unlock_stacks_after_fork() { kept->mutex.unlock(); }
[[maybe_unused]] const bool stack_fork_handlers_registered = register_fork_handlers(
    ForkStage::kRuntime, {lock_stacks_for_fork, unlock_stacks_after_fork, unlock_stacks_after_fork});

std::atomic<std::size_t> trim_count{0};

std::size_t page_size() noexcept {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// kStackResidentBytes in whole pages (a page may be 64 KiB).
std::size_t resident_bytes() noexcept {
  return std::max(page_size(), (kStackResidentBytes + page_size() - 1) / page_size() * page_size());
}

// Whether a fiber wrote into the page just below the resident top. Read
// with the sanitizers off: the page lies below every frame now (redzones
// AddressSanitizer marked there may remain), and its words were written by
// fibers ThreadSanitizer does not see ending. A page never touched reads as
// the zero page: no memory, and no system call.
#if defined(__clang__)
__attribute__((no_sanitize("address", "thread")))
#else
__attribute__((no_sanitize_address, no_sanitize_thread))
#endif
bool was_written_below_resident_top(const ctx::stack_context& stack) noexcept {
  const char* const probe_end = static_cast<const char*>(stack.sp) - resident_bytes();
  const auto* word = reinterpret_cast<const std::uintptr_t*>(probe_end - page_size());
  const auto* const end = reinterpret_cast<const std::uintptr_t*>(probe_end);
  std::uintptr_t written = 0;
  for (; word != end; ++word) written |= *word;
  return written != 0;
}

// Gives back the pages of `stack` below its resident top: they read as
// zeros again, and cost nothing until a fiber touches them.
void give_back_deep_pages(const ctx::stack_context& stack) noexcept {
  char* const bottom = static_cast<char*>(stack.sp) - stack.size;
  char* const resident_low = static_cast<char*>(stack.sp) - resident_bytes();
  // It fails only for arguments that are wrong: the pages then stay.
  ::madvise(bottom, static_cast<std::size_t>(resident_low - bottom), MADV_DONTNEED);
  trim_count.fetch_add(1, std::memory_order_relaxed);
}

// A stack of kStackBytes above a guard page, mapped without reserving swap:
// only the pages a fiber touches cost memory.
ctx::stack_context map_stack() {
  const std::size_t mapped = kStackBytes + page_size();
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  if (::mprotect(base, page_size(), PROT_NONE) != 0) {
    ::munmap(base, mapped);
    throw std::bad_alloc();
  }
  ctx::stack_context stack;
  stack.size = kStackBytes;
  stack.sp = static_cast<char*>(base) + mapped;  // stacks grow down from the top
  return stack;
}

void unmap_stack(const ctx::stack_context& stack) noexcept {
  ::munmap(static_cast<char*>(stack.sp) - stack.size - page_size(), stack.size + page_size());
}

// Moves the stacks that have gone unused for a whole interval beyond
// kAlwaysKeptStacks into `idle`, once the interval is over, and begins the
// next. REQUIRES: kept->mutex held.
void take_idle_locked(SteadyClock::time_point now, std::vector<ctx::stack_context>& idle) noexcept {
  if (now - kept->interval_start < kStackIdleTime) return;
  const std::size_t surplus = kept->low_water > kAlwaysKeptStacks ? kept->low_water - kAlwaysKeptStacks : 0;
  if (surplus > 0) {
    try {
      idle.assign(kept->stacks.begin(), kept->stacks.begin() + static_cast<std::ptrdiff_t>(surplus));
    } catch (const std::bad_alloc&) {
      return;  // kept until the next interval
    }
    kept->stacks.erase(kept->stacks.begin(), kept->stacks.begin() + static_cast<std::ptrdiff_t>(surplus));
  }
  kept->low_water = kept->stacks.size();
  kept->interval_start = now;
}

}  // namespace

ctx::stack_context KeptStacks::allocate() {
  ctx::stack_context stack;
  {
    std::lock_guard lock(kept->mutex);
    if (!kept->stacks.empty()) {
      stack = kept->stacks.back();
      kept->stacks.pop_back();
      kept->low_water = std::min(kept->low_water, kept->stacks.size());
    }
  }
  if (stack.sp == nullptr) stack = map_stack();
  *bottom_ = static_cast<const char*>(stack.sp) - stack.size;
  *size_ = stack.size;
  return stack;
}

void KeptStacks::deallocate(ctx::stack_context& stack) noexcept {
  // Before it is kept: once it is, another fiber may take it.
  if (was_written_below_resident_top(stack)) give_back_deep_pages(stack);
  const SteadyClock::time_point now = SteadyClock::now();
  std::vector<ctx::stack_context> idle;
  bool is_kept = false;
  {
    std::lock_guard lock(kept->mutex);
    try {
      kept->stacks.push_back(stack);
      is_kept = true;
    } catch (const std::bad_alloc&) {
      // No room to remember it: given back at once.
    }
    take_idle_locked(now, idle);
  }
  if (!is_kept) unmap_stack(stack);
  for (const ctx::stack_context& unused : idle) unmap_stack(unused);
}

void release_idle_stacks(SteadyClock::time_point now) noexcept {
  std::vector<ctx::stack_context> idle;
  {
    std::lock_guard lock(kept->mutex);
    take_idle_locked(now, idle);
  }
  for (const ctx::stack_context& unused : idle) unmap_stack(unused);
}

std::size_t TEST_kept_stack_count() noexcept {
  std::lock_guard lock(kept->mutex);
  return kept->stacks.size();
}

std::size_t TEST_stack_trim_count() noexcept { return trim_count.load(std::memory_order_relaxed); }

}  // namespace tarnwick::runtime::detail
