// MemorySnapshot: the stored form of a conversation memory (its pinned
// message and its history). The bytes are a stored format that later builds
// must keep reading:
//
//   {"version":1,"system":null,"history":[]}
//   {"version":1,"system":{"role":"system","content":[...]},"history":[{...}]}
//
// Messages inside are in the one message JSON form (tarnwick/core/message.hpp).
// A snapshot is a plain value; the functions are pure and may run on any
// thread at once.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/message.hpp"

namespace tarnwick::memory {

// The only format version this build writes and reads.
inline constexpr std::uint32_t kSnapshotVersion = 1;

struct MemorySnapshot {
  std::uint32_t version = kSnapshotVersion;
  std::optional<core::Message> system;  // the pin, when there is one
  std::vector<core::Message> history;   // oldest first

  // A snapshot of version 1 holding copies of `system` and `history`.
  static MemorySnapshot capture(const std::optional<core::Message>& system, const std::deque<core::Message>& history);

  // The compact bytes above, keys in the order version, system, history.
  // Cannot fail for any message.
  std::string to_json() const;

  // Reads a snapshot from bytes, in the object form (keys in any order,
  // unknown keys read over, "system" optional) or the array form
  // [version, system, history]. Throws core::Error (Other) "memory
  // deserialize: {reader's text at line L column C}" for text that does not
  // hold one, and "memory snapshot version mismatch: got {v}, expected 1" for
  // another version. Nothing partial is returned.
  static MemorySnapshot from_json(std::span<const std::uint8_t> bytes);
  static MemorySnapshot from_json(std::string_view bytes) {
    return from_json(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
};

}  // namespace tarnwick::memory
