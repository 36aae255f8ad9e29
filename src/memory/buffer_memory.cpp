/*
 * Keeps a conversation as an optional system message beside a bounded queue of the other messages,
 * and condenses its oldest part into a summary. Compaction works on a snapshot:
 * summarize_and_compact builds an outcome without touching the live history, and finish_compaction
 * writes it back only while the revision still matches the one at the start.
 */
#include "tarnwick/memory/buffer_memory.hpp"

#include <utility>

#include "tarnwick/memory/summarize_conversation.hpp"

namespace tarnwick::memory {

std::vector<core::Message> pinned_messages(const std::optional<core::Message>& system,
                                           const std::deque<core::Message>& history) {
  std::vector<core::Message> messages;
  messages.reserve(history.size() + (system ? 1 : 0));
  if (system) messages.push_back(*system);
  messages.insert(messages.end(), history.begin(), history.end());
  return messages;
}

void BufferMemory::append(core::Message message) {
  if (message.role == core::Role::kSystem) {
    set_system(std::move(message));
    return;
  }
  history_.push_back(std::move(message));
  revisions_.note_append();
  trim();
}

void BufferMemory::clear() {
  history_.clear();
  revisions_.note_reset();
}

void BufferMemory::set_system(std::optional<core::Message> pin) {
  system_ = std::move(pin);
  revisions_.note_reset();
}

std::vector<core::Message> BufferMemory::messages() const { return pinned_messages(system_, history_); }

void BufferMemory::restore(MemorySnapshot snapshot) {
  system_ = std::move(snapshot.system);
  history_.assign(std::make_move_iterator(snapshot.history.begin()), std::make_move_iterator(snapshot.history.end()));
  revisions_.note_reset();
  trim();
}

bool BufferMemory::finish_compaction(const CompactionStart& start, MemorySnapshot outcome) {
  // Must run before restore, which replaces the history_ that the messages appended since the
  // start are copied from. On false the memory stays as it was.
  if (!revisions_.carry_over(start, history_, outcome)) return false;
  restore(std::move(outcome));
  return true;
}

std::optional<MemorySnapshot> BufferMemory::summarize_and_compact(MemorySnapshot snapshot, core::ChatModel& model,
                                                                  std::uint64_t summarize_count) {
  // The snapshot's own history, untrimmed: the caller's limit applies when
  // the outcome is written back.
  if (summarize_count == 0 || snapshot.history.size() < summarize_count) return std::nullopt;
  // The check above keeps first() within range. With 10 messages and a count of 6, messages 0 to 5
  // are summarized and 6 to 9 move to the outcome.
  const auto taken = std::span(snapshot.history).first(static_cast<std::size_t>(summarize_count));
  std::optional<std::string> prior;
  // The old system text goes into the summary because the outcome's system message replaces it.
  if (snapshot.system) prior = snapshot.system->text();
  std::string summary = summarize_conversation(model, taken, prior);
  MemorySnapshot outcome;
  outcome.system = core::Message::from_text(core::Role::kSystem, std::move(summary));
  outcome.history.assign(std::make_move_iterator(snapshot.history.begin() + static_cast<std::ptrdiff_t>(summarize_count)),
                         std::make_move_iterator(snapshot.history.end()));
  return outcome;
}

// Loops because restore can exceed the limit by several messages.
void BufferMemory::trim() {
  while (history_.size() > max_messages_) history_.pop_front();
}

}  // namespace tarnwick::memory
