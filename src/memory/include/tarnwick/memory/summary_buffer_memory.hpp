// SummaryBufferMemory: a pinned message, a running summary of older turns
// and a buffer of recent messages. Appending never calls a model and never
// drops anything; the caller compacts when it wants (compact: one chunk of
// the oldest messages once the buffer is over its cap; compact_all: the
// whole buffer), which folds messages into the summary through
// summarize_conversation.
//
// In a snapshot the pin and the summary travel as one system message:
//   pin and summary:  "{pin text}\n\n[Conversation summary so far]\n{summary}"
//   summary alone:    "[Conversation summary so far]\n{summary}"
//   pin alone:        the pin itself
// and a restore splits that text again, so the bytes are an ordinary memory
// snapshot that BufferMemory reads too.
//
// A plain value without locks: one thread at a time (the Python class
// serialises access and compacts a copy, see compaction.hpp).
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

class SummaryBufferMemory {
 public:
  // A compaction's result: the compacted state as a snapshot, and whether a
  // summary was made (false: nothing was due and no model was asked).
  struct Outcome {
    MemorySnapshot snapshot;
    bool summarized = false;
  };

  // Limits of 0 are taken as 1.
  SummaryBufferMemory(std::uint64_t max_recent_messages, std::uint64_t summarize_chunk);

  // A system message replaces the pin; any other joins the buffer.
  void append(core::Message message);
  // The pin becomes exactly `pin`, whatever its role; nullopt removes it.
  void set_system(std::optional<core::Message> pin);
  // Empties the buffer and removes the summary; the pin stays.
  void clear();
  // The pin, then "Summary of earlier turns:\n{summary}" as a system message
  // when there is a summary (even an empty one), then the buffer.
  std::vector<core::Message> messages() const;
  bool needs_compact() const noexcept { return recent_.size() > max_recent_messages_; }
  std::size_t recent_len() const noexcept { return recent_.size(); }
  const std::optional<std::string>& running_summary() const noexcept { return summary_; }
  std::uint64_t max_recent_messages() const noexcept { return max_recent_messages_; }
  std::uint64_t summarize_chunk() const noexcept { return summarize_chunk_; }

  // The pin and the summary joined as above, with a copy of the buffer.
  MemorySnapshot snapshot() const;
  std::string to_bytes() const { return snapshot().to_json(); }
  // Replaces the pin, the summary and the buffer with the snapshot's, its
  // system message split as above. Nothing is summarised or dropped.
  void restore_snapshot(MemorySnapshot snapshot);

  // Compacting a copy: see compaction.hpp. finish_compaction writes the
  // outcome back through restore_snapshot, also when nothing was
  // summarised; it returns false when the memory was reset meanwhile and
  // the outcome was dropped.
  CompactionStart begin_compaction() const { return revisions_.start(snapshot()); }
  bool finish_compaction(const CompactionStart& start, MemorySnapshot outcome);

  // Rebuild a memory with these limits from `snapshot` and fold into its
  // summary: compact the oldest min(summarize_chunk, buffer) messages when
  // the buffer is over max_recent_messages; compact_all the whole buffer
  // when it is not empty. The current summary is the prior summary. Throws
  // the failure of summarize_conversation; blocks while the model works.
  static Outcome compact(MemorySnapshot snapshot, core::ChatModel& model, std::uint64_t max_recent_messages,
                         std::uint64_t summarize_chunk);
  static Outcome compact_all(MemorySnapshot snapshot, core::ChatModel& model, std::uint64_t max_recent_messages,
                             std::uint64_t summarize_chunk);

 private:
  // Folds the oldest `count` buffer messages into the summary.
  Outcome fold(core::ChatModel& model, std::size_t count);

  std::deque<core::Message> recent_;
  std::optional<core::Message> system_;
  std::optional<std::string> summary_;
  std::uint64_t max_recent_messages_;
  std::uint64_t summarize_chunk_;
  MemoryRevisions revisions_;
};

}  // namespace tarnwick::memory
