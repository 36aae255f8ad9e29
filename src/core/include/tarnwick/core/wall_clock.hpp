// The wall clock as the stores, checkpoints and events stamp it: whole
// milliseconds since the Unix epoch, 0 for a clock set before it. Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick::core {

inline std::uint64_t wall_clock_ms() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return milliseconds < 0 ? 0 : static_cast<std::uint64_t>(milliseconds);
}

}  // namespace tarnwick::core
