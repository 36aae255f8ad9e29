#include "tarnwick/runtime/fork.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tarnwick::runtime {

namespace {

struct Registration {
  ForkStage stage;
  ForkHandlers handlers;
};

// A fixed table: registering allocates nothing, and the table is usable from
// the first namespace-scope initialiser of any component (constant
// initialisation), whatever the order in which they run.
constexpr std::size_t kCapacity = 32;

struct Registry {
  std::mutex mutex;  // held from prepare to parent/child: no registration mid-fork
  std::array<Registration, kCapacity> entries{};  // sorted by stage, stable; guarded by mutex
  std::size_t count = 0;                          // guarded by mutex
  bool is_hooked = false;                         // guarded by mutex
};

constinit Registry registry;

// Forks this process descends through: set in the child before any handler
// runs, and read by threads the child starts later.
std::atomic<std::uint64_t> forks{0};

void prepare_all() {
  registry.mutex.lock();
  for (std::size_t index = registry.count; index-- > 0;) {
    if (auto prepare = registry.entries[index].handlers.prepare) prepare();
  }
}

void after_fork_in_parent() {
  for (std::size_t index = 0; index < registry.count; ++index) {
    if (auto parent = registry.entries[index].handlers.parent) parent();
  }
  registry.mutex.unlock();
}

void after_fork_in_child() {
  forks.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t index = 0; index < registry.count; ++index) {
    if (auto child = registry.entries[index].handlers.child) child();
  }
  registry.mutex.unlock();
}

}  // namespace

std::uint64_t forks_of_this_process() noexcept { return forks.load(std::memory_order_relaxed); }

bool register_fork_handlers(ForkStage stage, ForkHandlers handlers) noexcept {
  std::lock_guard lock(registry.mutex);
  if (!registry.is_hooked) {
    if (pthread_atfork(prepare_all, after_fork_in_parent, after_fork_in_child) != 0) {
      std::fputs("tarnwick: could not register the fork handlers\n", stderr);
      std::abort();
    }
    registry.is_hooked = true;
  }
  if (registry.count == kCapacity) {
    // A fixed number of components register, once each: more is a bug.
    std::fputs("tarnwick: too many fork handlers\n", stderr);
    std::abort();
  }
  std::size_t slot = registry.count;
  while (slot > 0 && registry.entries[slot - 1].stage > stage) {
    registry.entries[slot] = registry.entries[slot - 1];
    --slot;
  }
  registry.entries[slot] = Registration{stage, handlers};
  ++registry.count;
  return true;
}

}  // namespace tarnwick::runtime
