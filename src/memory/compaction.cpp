#include "tarnwick/memory/compaction.hpp"

#include <algorithm>

namespace tarnwick::memory {

bool MemoryRevisions::carry_over(const CompactionStart& start, const std::deque<core::Message>& history,
                                 MemorySnapshot& outcome) const {
  if (revision_ != start.revision) return false;
  // Only appends happened since: the newest of them are at the back (a
  // bounded memory may have evicted older ones, never newer).
  const std::uint64_t arrived = std::min<std::uint64_t>(appended_ - start.appended, history.size());
  outcome.history.insert(outcome.history.end(), history.end() - static_cast<std::ptrdiff_t>(arrived), history.end());
  return true;
}

}  // namespace tarnwick::memory
