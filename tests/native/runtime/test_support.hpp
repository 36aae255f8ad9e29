// Helpers shared by the runtime tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime::testing {

using namespace std::chrono_literals;

// Milliseconds elapsed while `body` runs.
inline double elapsed_ms(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Starting thousands of stacks takes seconds under a sanitizer on two busy
// cores (each stack gets shadow memory of its own): a crowd's wait to park
// is bounded by this, not by eventually's usual few seconds.
constexpr Clock::duration kCrowdBound = 60s;

// Polls `condition` until it holds or `bound` passes; returns its last value.
inline bool eventually(const std::function<bool()>& condition, Clock::duration bound = 5s) {
  const auto give_up = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Generous bound for "at once" under sanitizers on a loaded machine.
constexpr double kPromptMs = 1000;

// ThreadSanitizer forbids it. GCC's AddressSanitizer does not hold its
// allocator's lock across fork: a child whose parent had a thread inside
// malloc at that moment waits on that lock for ever.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kForkedChildrenMayStartThreads = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kForkedChildrenMayStartThreads = false;
#else
constexpr bool kForkedChildrenMayStartThreads = true;
#endif
#else
constexpr bool kForkedChildrenMayStartThreads = true;
#endif

// Runs `child` in a forked child process; returns its exit code (0 when it
// returned true), or -1 when it has not ended within 30 s (it is killed).
inline int run_in_forked_child(const std::function<bool()>& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    bool ok = false;
    try {
      ok = child();
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  if (pid < 0) return -2;
  const auto give_up = Clock::now() + 30s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

}  // namespace tarnwick::runtime::testing
