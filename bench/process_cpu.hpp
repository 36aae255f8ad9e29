// The process's CPU time (every thread), for native benchmarks that report
// CPU per operation beside wall time: a waiter that spins or a pool that
// wakes threads shows there, not in the wall time.
#pragma once

#include <time.h>

namespace tarnwick::bench {

inline double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace tarnwick::bench
