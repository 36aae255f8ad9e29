// Helpers shared by the runtime tests.
#pragma once

#include <chrono>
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

// Polls `condition` until it holds or five seconds pass; returns its last value.
inline bool eventually(const std::function<bool()>& condition) {
  const auto give_up = Clock::now() + 5s;
  while (!condition()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Generous bound for "at once" under sanitizers on a loaded machine.
constexpr double kPromptMs = 1000;

}  // namespace tarnwick::runtime::testing
