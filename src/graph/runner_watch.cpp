#include "runner_watch.hpp"


#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/sleep.hpp"
#include "tarnwick/runtime/task_set.hpp"
#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::graph {

namespace {

// How long the watcher stays with nothing to look at before it ends: long
// enough that a program running graph after graph keeps one watcher.
constexpr auto kIdleLife = std::chrono::milliseconds(20);

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<WatchedSuperstep>> watched;  // guarded by mutex
  bool is_running = false;                                  // guarded by mutex: a watcher task runs
  // Guarded by mutex. Never dropped (that would cancel the watcher); made
  // anew in a child of fork(), which must not touch the parent's.
  runtime::TaskSet<bool>* watchers = nullptr;
};

// Never freed: used after fork and by a watcher that may run at exit.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

// A child of fork() has none of the parent's threads, so no watcher; the
// supersteps of the parent's threads do not go on in it either.
void lock_registry_for_fork() { registry().mutex.lock(); }
void unlock_registry_in_parent() { registry().mutex.unlock(); }
void reset_registry_in_child() {
  Registry& shared = registry();
  shared.watched.clear();
  shared.is_running = false;
  shared.watchers = nullptr;  // its lock may have been held by a thread the child lacks
  shared.mutex.unlock();
}
// Above the tracing exporters', which a graph run's spans reach.
constexpr runtime::ForkStage kRunnerWatchForkStage{50};
[[maybe_unused]] const bool fork_handlers_registered = runtime::register_fork_handlers(
    kRunnerWatchForkStage, {lock_registry_for_fork, unlock_registry_in_parent, reset_registry_in_child});

void watch_until_idle() {
  Registry& shared = registry();
  std::vector<std::shared_ptr<WatchedSuperstep>> looking;
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    runtime::sleep_for(kLookInterval);
    {
      std::lock_guard lock(shared.mutex);
      looking = shared.watched;
      if (looking.empty() && std::chrono::steady_clock::now() - idle_since >= kIdleLife) {
        shared.is_running = false;
        return;
      }
    }
    if (!looking.empty()) idle_since = std::chrono::steady_clock::now();
    for (const auto& watched : looking) watched->look();
    looking.clear();  // a superstep gone is let go here, not a look later
  }
}

// REQUIRES: the registry's mutex.
void start_watcher(Registry& shared) {
  // Under a root token: the watcher serves every caller and is cancelled
  // with none of them. It starts at once on a thread of its own, even when
  // every worker is held up in a node.
  runtime::CancelScope root(runtime::CancelToken{});
  if (shared.watchers == nullptr) shared.watchers = new runtime::TaskSet<bool>();
  runtime::TaskSet<bool>* const watchers = shared.watchers;
  watchers->spawn_now([] {
    watch_until_idle();
    return true;
  });
  // Finished watchers are joined as new ones start, so the set stays small.
  while (watchers->join_next(runtime::Deadline::after(std::chrono::nanoseconds(0)))) {
  }
}

}  // namespace

void watch(std::shared_ptr<WatchedSuperstep> watched) {
  Registry& shared = registry();
  std::unique_lock lock(shared.mutex);
  shared.watched.push_back(std::move(watched));
  if (shared.is_running) return;
  shared.is_running = true;
  try {
    start_watcher(shared);
  } catch (...) {
    shared.is_running = false;
    shared.watched.pop_back();
    throw;
  }
}

void unwatch(const WatchedSuperstep* watched) noexcept {
  Registry& shared = registry();
  std::shared_ptr<WatchedSuperstep> removed;  // released after the lock
  std::lock_guard lock(shared.mutex);
  auto found = std::find_if(shared.watched.begin(), shared.watched.end(),
                            [&](const auto& entry) { return entry.get() == watched; });
  if (found == shared.watched.end()) return;
  removed = std::move(*found);
  *found = std::move(shared.watched.back());
  shared.watched.pop_back();
}

}  // namespace tarnwick::graph
