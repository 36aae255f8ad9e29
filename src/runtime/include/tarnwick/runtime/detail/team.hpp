// The data-parallel team behind parallel_ranges. Not part of the public
// interface.
//
// A loop handed to the shared pool paid for a task per range and woke each
// worker in turn, a wake-up being tens of microseconds on a virtual machine:
// a 0.5 ms scan cut eight ways spent most of its time being handed over. The
// team keeps its own threads, which spin a while after each loop so that the
// next one finds them awake, and gives helper i range i first, so that a
// store scanned again and again keeps each range in one core's cache.
//
// No range waits for a helper: the caller takes every range no helper has
// claimed, so a team that is asleep, busy or descheduled costs at most the
// loop run on the caller alone.
#pragma once

#include <cstddef>

namespace tarnwick::runtime::detail {

using RangeBody = void (*)(void* body, std::size_t begin, std::size_t end);

// Runs body(begin, end) over `parts` ranges of `share` items covering
// [0, count), the calling thread among the runners, under the caller's
// cancel token, and returns once every range has ended; a range that would
// start once that token is cancelled fails with Cancelled instead. Rethrows
// the exception of the first failing range, in range order. Returns false, having
// run nothing, when the team is running another loop (a nested or concurrent
// loop) or cannot start its threads.
bool run_on_team(std::size_t count, std::size_t parts, std::size_t share, RangeBody run, void* body);

}  // namespace tarnwick::runtime::detail
