// What a process's components do around fork(): the one place that hooks
// into it. A child of fork() has only the thread that forked, so anything
// the parent's threads kept (a pool, a timer thread, a reactor, an export
// task) is gone, and locks they held would stay held for ever. Each
// component registers handlers once:
//  - `prepare` runs in the parent before the fork and takes the locks the
//    child must find consistent (no operation half done);
//  - `parent` runs in the parent after the fork and releases them;
//  - `child` runs in the child and releases them too, forgetting what the
//    parent's threads owned, so that the child builds its own on first use.
// Handlers run in dependency order: `prepare` from the highest stage to the
// lowest (a component may hold its own lock while it calls one below it, so
// the higher lock is taken first), `parent` and `child` from the lowest up
// (what a component rebuilds may use the components below it, already
// rebuilt). Handlers of one stage run in registration order (`prepare` in
// reverse). Handlers run inside fork(): they must not allocate under a lock
// another thread may hold, start threads, or wait for other threads.
//
// Thread safety: registration from any thread, at any time (usually a
// namespace-scope initialiser); a registration racing a fork takes effect
// for the next fork.
#pragma once

#include <cstdint>

namespace tarnwick::runtime {

// A stage places a component's handlers among the others: lowest first, as
// the components stand in the build. The runtime names only its own; a
// component above it defines its stage beside its registration, above the
// stages of every component it uses, e.g.
//   constexpr runtime::ForkStage kReactorForkStage{30};  // above the process starter's
enum class ForkStage : int {
  kDeadlineTimer = 0,  // the kit's deadline timer thread
  kRuntime = 10,       // the shared runtime's pool (builds the timer)
  kFdPoller = 12,      // the descriptor poller's thread (wakes the pool's tasks)
  kDataParallelTeam = 15,  // the helpers of parallel loops (ask the pool its size)
};

struct ForkHandlers {
  void (*prepare)() = nullptr;  // null: nothing to do at that moment
  void (*parent)() = nullptr;
  void (*child)() = nullptr;
};

// Registers `handlers` at `stage` for every later fork. Returns true, so that
// a namespace-scope constant can register at load time:
//   [[maybe_unused]] const bool kForkRegistered = register_fork_handlers(...);
bool register_fork_handlers(ForkStage stage, ForkHandlers handlers) noexcept;

// How many forks this process descends through (0 in the process that
// loaded the module): what a thing made by a parent's thread compares to
// tell that its thread is gone.
std::uint64_t forks_of_this_process() noexcept;

}  // namespace tarnwick::runtime
