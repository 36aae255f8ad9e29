/*
 * Holds a conversation as an optional pin, an optional running summary and the recent messages,
 * and shrinks it by folding the oldest messages into the summary. Compaction works on a snapshot:
 * it is restored into a temporary memory, folded there and returned as a new snapshot.
 * finish_compaction then brings that result back into the live memory, using the revision record
 * that appends and resets keep up to date. A snapshot has one system slot, so pin and summary are
 * joined into one text and split again on restore.
 */
#include "tarnwick/memory/summary_buffer_memory.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "tarnwick/memory/summarize_conversation.hpp"

namespace tarnwick::memory {

namespace {

// Joins the pin and the summary in a snapshot; the prefix alone marks a
// summary without a pin.
constexpr std::string_view kSummaryMarker = "\n\n[Conversation summary so far]\n";
constexpr std::string_view kSummaryPrefix = "[Conversation summary so far]\n";
// Used for the summary message in messages(); restoring a snapshot does not look for this header.
constexpr std::string_view kSummaryHeader = "Summary of earlier turns:\n";

// A limit of 0 becomes 1, so a chunk limit cannot ask for a fold of no messages.
std::uint64_t at_least_one(std::uint64_t limit) { return limit == 0 ? 1 : limit; }

core::Message system_text(std::string text) { return core::Message::from_text(core::Role::kSystem, std::move(text)); }

}  // namespace

SummaryBufferMemory::SummaryBufferMemory(std::uint64_t max_recent_messages, std::uint64_t summarize_chunk)
    : max_recent_messages_(at_least_one(max_recent_messages)), summarize_chunk_(at_least_one(summarize_chunk)) {}

// A system message replaces the pin and does not enter the recent list, so folding cannot absorb
// it.
void SummaryBufferMemory::append(core::Message message) {
  if (message.role == core::Role::kSystem) {
    set_system(std::move(message));
    return;
  }
  recent_.push_back(std::move(message));
  revisions_.note_append();
}

void SummaryBufferMemory::set_system(std::optional<core::Message> pin) {
  system_ = std::move(pin);
  revisions_.note_reset();
}

// Drops the messages and the summary; the pin stays.
void SummaryBufferMemory::clear() {
  recent_.clear();
  summary_.reset();
  revisions_.note_reset();
}

std::vector<core::Message> SummaryBufferMemory::messages() const {
  std::vector<core::Message> messages;
  messages.reserve(recent_.size() + 2);
  if (system_) messages.push_back(*system_);
  if (summary_) messages.push_back(system_text(std::string(kSummaryHeader) + *summary_));
  messages.insert(messages.end(), recent_.begin(), recent_.end());
  return messages;
}

MemorySnapshot SummaryBufferMemory::snapshot() const {
  std::optional<core::Message> joined;
  // A pin "Be brief." and a summary "Chose plan B." become one system text with the marker between
  // them. A summary alone gets the prefix, and a pin alone is copied as it is.
  if (system_ && summary_) {
    joined = system_text(system_->text() + std::string(kSummaryMarker) + *summary_);
  } else if (summary_) {
    joined = system_text(std::string(kSummaryPrefix) + *summary_);
  } else {
    joined = system_;
  }
  MemorySnapshot snapshot = MemorySnapshot::capture(std::nullopt, recent_);
  snapshot.system = std::move(joined);
  return snapshot;
}

void SummaryBufferMemory::restore_snapshot(MemorySnapshot snapshot) {
  system_.reset();
  summary_.reset();
  if (snapshot.system) {
    const std::string text = snapshot.system->text();
    // Undoes the joining in snapshot(). The marker is tried before the prefix, because a joined
    // text begins with the pin and the prefix test would miss its summary.
    const std::size_t marker = text.find(kSummaryMarker);
    if (marker != std::string::npos) {
      // A marker at position 0 has no text ahead of it, so no pin is made.
      if (marker > 0) system_ = system_text(text.substr(0, marker));
      std::string rest = text.substr(marker + kSummaryMarker.size());
      if (!rest.empty()) summary_ = std::move(rest);
    } else if (text.starts_with(kSummaryPrefix)) {
      summary_ = text.substr(kSummaryPrefix.size());
    } else {
      system_ = std::move(snapshot.system);
    }
  }
  recent_.assign(std::make_move_iterator(snapshot.history.begin()), std::make_move_iterator(snapshot.history.end()));
  revisions_.note_reset();
}

bool SummaryBufferMemory::finish_compaction(const CompactionStart& start, MemorySnapshot outcome) {
  // When the revisions cannot be carried over, the outcome is dropped and nothing is restored from
  // it.
  if (!revisions_.carry_over(start, recent_, outcome)) return false;
  restore_snapshot(std::move(outcome));
  return true;
}

// Expects count to be at most the number of recent messages, which both callers ensure. With 10
// recent messages and a count of 4, the oldest 4 go to the model and 6 stay. A failed model call
// throws after they have been removed, but the callers run this on a temporary that is then
// discarded.
SummaryBufferMemory::Outcome SummaryBufferMemory::fold(core::ChatModel& model, std::size_t count) {
  std::vector<core::Message> folded(std::make_move_iterator(recent_.begin()),
                                    std::make_move_iterator(recent_.begin() + static_cast<std::ptrdiff_t>(count)));
  recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(count));
  std::optional<std::string_view> prior;
  // A view into the current summary; it stays valid because the assignment happens after the call
  // has returned its new text.
  if (summary_) prior = *summary_;
  summary_ = summarize_conversation(model, folded, prior);
  return Outcome{snapshot(), true};
}

SummaryBufferMemory::Outcome SummaryBufferMemory::compact(MemorySnapshot snapshot, core::ChatModel& model,
                                                          std::uint64_t max_recent_messages,
                                                          std::uint64_t summarize_chunk) {
  SummaryBufferMemory working(max_recent_messages, summarize_chunk);
  working.restore_snapshot(std::move(snapshot));
  if (!working.needs_compact()) return Outcome{working.snapshot(), false};
  // The cap keeps the fold within the list: a chunk of 20 with 8 recent messages folds 8.
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(working.summarize_chunk_, working.recent_.size()));
  return working.fold(model, count);
}

SummaryBufferMemory::Outcome SummaryBufferMemory::compact_all(MemorySnapshot snapshot, core::ChatModel& model,
                                                              std::uint64_t max_recent_messages,
                                                              std::uint64_t summarize_chunk) {
  SummaryBufferMemory working(max_recent_messages, summarize_chunk);
  working.restore_snapshot(std::move(snapshot));
  // Without this check an empty list would still be reported as compacted. Otherwise the whole
  // list is folded, whatever the chunk limit.
  if (working.recent_.empty()) return Outcome{working.snapshot(), false};
  return working.fold(model, working.recent_.size());
}

}  // namespace tarnwick::memory
