// A wait for work handed to a scheduler outside the pool whose progress may
// itself need the pool's threads: a graph node's coroutine run as a task of
// the event loop that awaits the run, whose awaited calls each need a task
// of the pool. A worker waiting so would otherwise count against the pool's
// cap of spare threads: past the cap (a few hundred such runs at once) the
// calls their coroutines await never got a thread, and every run waited for
// the others forever.
//
// For the scope's life the calling runtime worker counts as blocked (a spare
// takes its place, as in a BlockingRegion) and not as one of the spares the
// cap counts, so that queued work always finds a thread however many such
// waits are open. Each open wait still holds its thread: the cost is one
// parked thread per wait, bounded by what the caller keeps in flight.
// On other threads it does nothing. Nests; a region inside it counts nothing.
//
// Thread-safety: any thread; destroyed on the thread that made it.
#pragma once

#include <cstddef>
#include <span>

#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::runtime {

// Marks `token`, and the tokens made from it from now on (the tasks its
// work spawns), as work done for an event loop that may wait for coroutines
// on that loop: a loop of such work that only waits for its own tasks (a
// graph's runners) waits in a DelegatedWait (see is_for_loop). Any thread.
void mark_for_loop(const CancelToken& token) noexcept;
// Whether `token` was so marked, or made from a token that was.
bool is_for_loop(const CancelToken& token) noexcept;
// The identities of `token` and its ancestors, nearest first, written to
// `out`: how many there are (those past out.size() are not written; 0 for
// the inert token). An identity is equal for copies of one token and stays
// its own while a copy lives: a registry of work for loops keyed by the
// tokens it holds finds a token's nearest registered ancestor in a few
// lookups, however much work is registered.
std::size_t token_lineage(const CancelToken& token, std::span<const void*> out) noexcept;

class DelegatedWait {
 public:
  DelegatedWait() noexcept;
  ~DelegatedWait();
  DelegatedWait(const DelegatedWait&) = delete;
  DelegatedWait& operator=(const DelegatedWait&) = delete;

 private:
  bool is_counted_ = false;   // it marked the thread as blocked
  bool is_delegated_ = false;  // it took the thread out of the spare count
};

}  // namespace tarnwick::runtime
