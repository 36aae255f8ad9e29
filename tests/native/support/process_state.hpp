// Whether a process still runs, for the tests of children we start: a
// SIGKILL lands when its target is next scheduled, so a test asks for the
// end with a bound rather than at once, timing nothing. Header-only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tarnwick::testing {

// True unless `pid` is gone or a zombie waiting for its parent.
inline bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t after_name = text.rfind(')');
  return after_name != std::string::npos && text.size() > after_name + 2 && text[after_name + 2] != 'Z';
}

// Waits, for ten seconds at most, until `pid` no longer runs.
inline bool ends_soon(pid_t pid) {
  for (int attempt = 0; attempt < 1000 && is_running(pid); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !is_running(pid);
}

}  // namespace tarnwick::testing
