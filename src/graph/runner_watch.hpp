// One watcher for the wide supersteps of the whole process. Private to the
// graph component.
//
// A wide superstep must learn when its activations wait untaken (the thread
// running them is stuck in a node that blocks where the runtime cannot see),
// so that another runner can join. A watcher task of its own per superstep
// cost a thread wake-up to start it and another to stop it: on a virtual
// machine tens of microseconds, more than a quick superstep's nodes. This
// watcher lives across supersteps instead: it looks at every registered one
// each kLookInterval, and ends after a while with none to look at.
#pragma once

#include <chrono>
#include <memory>

namespace tarnwick::graph {

class WatchedSuperstep {
 public:
  virtual ~WatchedSuperstep() = default;
  // Called from the watcher's thread every kLookInterval while registered.
  virtual void look() = 0;
};

inline constexpr auto kLookInterval = std::chrono::microseconds(100);

// Registers `watched` until unwatch; starts the watcher when none runs.
void watch(std::shared_ptr<WatchedSuperstep> watched);
// Ends the looks at `watched`. A look already under way may still finish.
void unwatch(const WatchedSuperstep* watched) noexcept;

}  // namespace tarnwick::graph
