// TokenBufferMemory: a conversation kept under a token budget. Like
// BufferMemory it holds one pinned message and a history, but it keeps as
// many of the newest messages as fit, with the pin, into `max_tokens` as a
// caller-supplied TokenCounter measures them. Counts are never cached: every
// total asks the counter once per message, the pin first.
//
// A plain value without locks: one thread at a time (the Python class
// serialises access). The counter runs on the calling thread, inside
// append and restore.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/core/message.hpp"
#include "tarnwick/memory/memory_snapshot.hpp"

namespace tarnwick::memory {

// Measures messages. Shared by the memories built with it; called by one
// memory operation at a time per memory, from the thread that runs it.
class TokenCounter {
 public:
  virtual ~TokenCounter() = default;

  // The size of one message. Throwing abandons the memory operation that
  // asked, which then leaves the memory as it was.
  virtual std::uint64_t count(const core::Message& message) = 0;

  // The sum, wrapping on overflow, of count() over `system` when present and
  // then over `history` front to back, one call each. An implementation that
  // pays a set-up per call overrides it to pay once per total.
  virtual std::uint64_t total(const std::optional<core::Message>& system, const std::deque<core::Message>& history);
};

class TokenBufferMemory {
 public:
  // No pin, an empty history. REQUIRES: counter is not null.
  TokenBufferMemory(std::uint64_t max_tokens, std::shared_ptr<TokenCounter> counter)
      : counter_(std::move(counter)), max_tokens_(max_tokens) {}

  // A system message replaces the pin and nothing is counted. Any other goes
  // to the back of the history; then, while the total exceeds `max_tokens`,
  // the oldest history message is dropped (the new one too, when the pin and
  // it alone exceed the budget) and the total counted again. A total equal
  // to the budget is within it. When the counter throws, the memory is left
  // as it was and the exception passes on.
  void append(core::Message message);
  // Copies: the pin first when there is one, then the history, oldest first.
  std::vector<core::Message> messages() const;
  // Empties the history; the pin stays. Nothing is counted.
  void clear() { history_.clear(); }
  // The pin becomes exactly `pin`; nothing is counted or evicted.
  void set_system(std::optional<core::Message> pin) { system_ = std::move(pin); }
  // The snapshot bytes of the pin and the history.
  std::string to_bytes() const { return MemorySnapshot::capture(system_, history_).to_json(); }
  // Replaces the pin and the history with the snapshot's, then drops the
  // oldest history messages while this memory's total exceeds its budget
  // (counted once first, also for an empty history). When the counter
  // throws, the memory is left as it was and the exception passes on.
  void restore(MemorySnapshot snapshot);
  // The counter's total over the pin and the history.
  std::uint64_t total_tokens() const { return counter_->total(system_, history_); }

  const std::optional<core::Message>& system() const noexcept { return system_; }
  const std::deque<core::Message>& history() const noexcept { return history_; }
  std::uint64_t max_tokens() const noexcept { return max_tokens_; }
  const std::shared_ptr<TokenCounter>& counter() const noexcept { return counter_; }
  // Messages that messages() would return.
  std::size_t size() const noexcept { return history_.size() + (system_ ? 1 : 0); }

 private:
  // Drops the oldest messages of `history` while the total over `system` and
  // it exceeds the budget; returns them, oldest first.
  std::vector<core::Message> evict(const std::optional<core::Message>& system, std::deque<core::Message>& history) const;

  std::deque<core::Message> history_;
  std::optional<core::Message> system_;
  std::shared_ptr<TokenCounter> counter_;
  std::uint64_t max_tokens_;
};

}  // namespace tarnwick::memory
