/*
 * Keeps a conversation within a token budget by dropping its oldest messages. Appending a
 * non-system message or restoring a snapshot runs evict, which counts the pinned system message
 * but removes only from the history. Counting may throw, so both callers then leave the stored
 * state as it was.
 */
#include "tarnwick/memory/token_buffer_memory.hpp"

#include <iterator>
#include <utility>

#include "tarnwick/memory/buffer_memory.hpp"

namespace tarnwick::memory {

std::uint64_t TokenCounter::total(const std::optional<core::Message>& system,
                                  const std::deque<core::Message>& history) {
  std::uint64_t sum = 0;  // unsigned: wraps on overflow
  if (system) sum += count(*system);
  for (const core::Message& message : history) sum += count(message);
  return sum;
}

// With a limit of 100, a system message of 10 and a history of 60, 50 and 30, the total of 150
// drops the 60 and stops at 90. A system message over the limit by itself empties the history, the
// newest message included.
std::vector<core::Message> TokenBufferMemory::evict(const std::optional<core::Message>& system,
                                                    std::deque<core::Message>& history) const {
  std::vector<core::Message> evicted;
  try {
    std::uint64_t total = counter_->total(system, history);
    while (!history.empty() && total > max_tokens_) {
      evicted.push_back(std::move(history.front()));
      history.pop_front();
      total = counter_->total(system, history);
    }
  } catch (...) {
    // Gives the history back whole before the failure passes on.
    for (auto message = evicted.rbegin(); message != evicted.rend(); ++message) {
      history.push_front(std::move(*message));
    }
    throw;
  }
  return evicted;
}

void TokenBufferMemory::append(core::Message message) {
  if (message.role == core::Role::kSystem) {
    system_ = std::move(message);
    return;
  }
  history_.push_back(std::move(message));
  try {
    evict(system_, history_);
  } catch (...) {
    // evict has put back what it removed, so the last message is the one just added.
    history_.pop_back();
    throw;
  }
}

std::vector<core::Message> TokenBufferMemory::messages() const { return pinned_messages(system_, history_); }

void TokenBufferMemory::restore(MemorySnapshot snapshot) {
  // Counted on the new state aside, so that a failing count leaves this one.
  std::deque<core::Message> history(std::make_move_iterator(snapshot.history.begin()),
                                    std::make_move_iterator(snapshot.history.end()));
  evict(snapshot.system, history);
  system_ = std::move(snapshot.system);
  history_ = std::move(history);
}

}  // namespace tarnwick::memory
