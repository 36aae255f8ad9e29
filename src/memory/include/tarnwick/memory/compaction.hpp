// The bookkeeping that lets a memory be compacted off its lock: a
// compaction copies the memory (CompactionStart), asks a model without
// holding anything, and writes its outcome back. Meanwhile other calls may
// have changed the memory: messages appended since the copy are kept after
// the compacted ones, in order; a reset (a new pin, clear, restore, another
// compaction written back) wins and the outcome is dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "tarnwick/core/message.hpp"
#include "tarnwick/memory/memory_snapshot.hpp"

namespace tarnwick::memory {

// A copy of a memory and how far its history had gone when it was taken.
struct CompactionStart {
  MemorySnapshot snapshot;
  std::uint64_t revision = 0;  // resets seen
  std::uint64_t appended = 0;  // non-system messages appended
};

// What a memory has been through, counted by the memory itself.
class MemoryRevisions {
 public:
  void note_append() noexcept { ++appended_; }
  void note_reset() noexcept { ++revision_; }

  CompactionStart start(MemorySnapshot snapshot) const { return {std::move(snapshot), revision_, appended_}; }

  // False when the memory was reset since `start`. Otherwise appends to
  // `outcome.history` copies of the messages appended since then that
  // `history` (the memory's current history) still holds: its last ones.
  bool carry_over(const CompactionStart& start, const std::deque<core::Message>& history,
                  MemorySnapshot& outcome) const {
    if (revision_ != start.revision) return false;
    // Only appends happened since: the newest of them are at the back (a
    // bounded memory may have evicted older ones, never newer).
    const std::uint64_t arrived = std::min<std::uint64_t>(appended_ - start.appended, history.size());
    outcome.history.insert(outcome.history.end(), history.end() - static_cast<std::ptrdiff_t>(arrived), history.end());
    return true;
  }

 private:
  std::uint64_t revision_ = 0;
  std::uint64_t appended_ = 0;
};

}  // namespace tarnwick::memory
