// BufferMemory: a conversation kept in process memory as one pinned message
// and a sliding window of the last `max_messages` other messages. Messages
// whose role is system become the pin as they are appended; everything else
// goes to the history, oldest evicted first.
//
// A plain value without locks: one thread at a time (the Python class
// serialises access).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/memory/compaction.hpp"
#include "tarnwick/memory/memory_snapshot.hpp"

namespace tarnwick::memory {

class BufferMemory {
 public:
  // No pin, an empty history. With `max_messages` 0 the history stays empty.
  explicit BufferMemory(std::uint64_t max_messages) : max_messages_(max_messages) {}

  // A system message replaces the pin (the history is left alone); any other
  // goes to the back of the history, which then drops its oldest messages
  // down to `max_messages`.
  void append(core::Message message);
  // Copies: the pin first when there is one, then the history, oldest first.
  std::vector<core::Message> messages() const;
  // Empties the history; the pin stays.
  void clear();
  // The pin becomes exactly `pin`, whatever its role; nullopt removes it.
  void set_system(std::optional<core::Message> pin);
  // The snapshot bytes of the pin and the history.
  std::string to_bytes() const { return MemorySnapshot::capture(system_, history_).to_json(); }
  // Replaces the pin and the history with the snapshot's (its history kept
  // whole, system messages included), then trims to this memory's limit.
  void restore(MemorySnapshot snapshot);

  // Summarising the oldest messages into the pin, in three steps so that
  // no lock need be held while the model works: copy the memory, compact
  // the copy (summarize_and_compact), write the outcome back. Returns false
  // when the memory was reset meanwhile (compaction.hpp) and the outcome
  // was dropped.
  CompactionStart begin_compaction() const { return revisions_.start(MemorySnapshot::capture(system_, history_)); }
  bool finish_compaction(const CompactionStart& start, MemorySnapshot outcome);

  // The snapshot with its oldest `summarize_count` history messages and its
  // pin folded by `model` into a new system pin holding the summary (the old
  // pin's text is the prior summary). nullopt, without a model call, when
  // `summarize_count` is 0 or the history is shorter. Throws the failure of
  // summarize_conversation. Blocks while the model works.
  static std::optional<MemorySnapshot> summarize_and_compact(MemorySnapshot snapshot, core::ChatModel& model,
                                                             std::uint64_t summarize_count);

  const std::optional<core::Message>& system() const noexcept { return system_; }
  const std::deque<core::Message>& history() const noexcept { return history_; }
  std::uint64_t max_messages() const noexcept { return max_messages_; }
  // Messages that messages() would return.
  std::size_t size() const noexcept { return history_.size() + (system_ ? 1 : 0); }

 private:
  void trim();

  std::deque<core::Message> history_;
  std::optional<core::Message> system_;
  std::uint64_t max_messages_;
  MemoryRevisions revisions_;
};

// The pin and the history as one list: the pin first when there is one.
std::vector<core::Message> pinned_messages(const std::optional<core::Message>& system,
                                           const std::deque<core::Message>& history);

}  // namespace tarnwick::memory
