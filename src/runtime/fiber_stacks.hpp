// The stacks of stackful tasks: guarded mappings, kept for reuse once their
// fibers end. Private to the runtime.
//
// Mapping a stack costs an mmap, an mprotect and a page fault; unmapping it
// costs an munmap, whose flush of the other processors' address caches is
// an interrupt to each of them (on a virtual machine, an exit to the host
// per processor). A burst of a thousand awaited calls that mapped and
// unmapped a stack each spent more time there than in the calls' own work.
// So every stack a fiber leaves is kept, whatever the burst, and the kept
// ones are given back only once unused for a while: of those beyond the
// few always kept, the ones no fiber took during a whole idle interval
// (the time an idle spare thread lives) are unmapped.
//
// A kept stack costs only its top kStackResidentBytes: a fiber that went
// deeper (a node recursing megabytes) has the pages below given back
// (madvise) as it leaves the stack, so a burst of deep calls costs memory
// only while it runs. Whether it went deeper is read without a system
// call: the page just below the top is all zeros (never touched, or given
// back) until a frame writes into it, and a shallow fiber never does. A
// deep one whose frames left every word checked there zero (a buffer of a
// page or more zeroed or skipped across it) keeps its pages until a later
// deep fiber on the same stack, or its unmapping.
//
// Thread-safety: any thread; the kept stacks are guarded by a mutex of
// their own, under which nothing else is taken and no system call made.
#pragma once

#include <boost/context/stack_context.hpp>

#include <chrono>
#include <cstddef>

namespace tarnwick::runtime::detail {

// Stacks always kept, however long unused: what steady use of a few
// hundred calls in flight keeps taking again.
inline constexpr std::size_t kAlwaysKeptStacks = 256;
// How long the stacks beyond those must go unused before they are unmapped.
inline constexpr auto kStackIdleTime = std::chrono::seconds(10);
// The top of a kept stack that keeps its pages: what an awaited call, with
// the Python code of a node or a tool on it, touches. A fiber that wrote
// below it pays one madvise as it leaves the stack.
inline constexpr std::size_t kStackResidentBytes = 64 * 1024;

// boost.context's stack allocator over the kept stacks: a stack of 8 MiB
// above a guard page. allocate throws std::bad_alloc when no mapping can be
// had. Tells the fiber where its stack lies (AddressSanitizer needs it).
class KeptStacks {
 public:
  KeptStacks(const void** bottom, std::size_t* size) noexcept : bottom_(bottom), size_(size) {}
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& stack) noexcept;

 private:
  const void** bottom_;
  std::size_t* size_;
};

// Unmaps the stacks beyond kAlwaysKeptStacks that no fiber took since the
// last interval began, when kStackIdleTime has passed since then; else
// does nothing. Called by the pool's idle threads; allocate and deallocate
// call it too. `now`: the steady clock's (tests pass a later time).
void release_idle_stacks(std::chrono::steady_clock::time_point now) noexcept;

// The number of stacks kept now (for tests).
std::size_t TEST_kept_stack_count() noexcept;
// The number of times a left stack's deep pages were given back (for tests).
std::size_t TEST_stack_trim_count() noexcept;

}  // namespace tarnwick::runtime::detail
