/*
 * Stores messages with their vectors and finds those that best match a query. append only queues a
 * message; flush embeds the queue in one call and moves it into the entries, and retrieve_for
 * flushes first when something waits, so the cost of embedding falls on the reader. A system
 * message is never embedded: it is held apart as a pin, which build_context puts first. Entries,
 * queue and pin each have their own mutex, and no method holds two of them at once, so there is no
 * lock order to keep.
 */
#include "tarnwick/memory/vector_store_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "embedded_messages.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::memory {

namespace {

// Best first: higher scores before lower, a score that is not a number after
// every number, equal scores (and two such) in embedding order. A total
// order, as sorting needs.
bool ranks_before(const std::vector<float>& scores, std::size_t left, std::size_t right) {
  const float left_score = scores[left];
  const float right_score = scores[right];
  const bool left_is_number = !std::isnan(left_score);
  const bool right_is_number = !std::isnan(right_score);
  if (left_is_number != right_is_number) return left_is_number;
  // Two NaNs compare unequal, so without the first test they would skip the index rule below.
  // Scores of 0.2, NaN, 0.9 and 0.9 rank as entries 2, 3, 0, 1.
  if (left_is_number && left_score != right_score) return left_score > right_score;
  return left < right;
}

}  // namespace

VectorStoreMemory::VectorStoreMemory(std::shared_ptr<core::Embeddings> embedder, std::uint64_t default_top_k)
    : embedder_(std::move(embedder)),
      default_top_k_(default_top_k == 0 ? 1 : default_top_k),
      entries_(std::make_unique<EmbeddedMessages>()) {}

// Defined here because destroying the unique_ptr needs EmbeddedMessages to be a complete type,
// which the include above provides.
VectorStoreMemory::~VectorStoreMemory() = default;

void VectorStoreMemory::append(core::Message message) {
  if (message.role == core::Role::kSystem) {
    set_system(std::move(message));
    return;
  }
  std::unique_lock lock(pending_mutex_);
  pending_.push_back(std::move(message));
}

void VectorStoreMemory::set_system(std::optional<core::Message> pin) {
  std::unique_lock lock(system_mutex_);
  system_ = std::move(pin);
}

std::optional<core::Message> VectorStoreMemory::system_pin() const {
  std::shared_lock lock(system_mutex_);
  return system_;
}

void VectorStoreMemory::clear() {
  {
    std::unique_lock lock(entries_mutex_);
    entries_->clear();
  }
  {
    std::unique_lock lock(pending_mutex_);
    pending_.clear();
    // Tells a flush that is embedding right now, with its batch already out of the queue, that the
    // memory was cleared. Guarded by pending_mutex_, like the queue.
    ++clears_;
  }
  std::unique_lock lock(system_mutex_);
  system_.reset();
}

// The messages and vectors are saved in step: the vector at an index belongs to the message at the
// same index, and restore pairs them that way.
VectorStoreMemory::Saved VectorStoreMemory::save() const {
  Saved saved;
  {
    std::shared_lock lock(entries_mutex_);
    for (std::size_t entry_idx = 0; entry_idx < entries_->size(); ++entry_idx) {
      saved.embedded.push_back(entries_->message(entry_idx));
      saved.vectors.push_back(entries_->vector(entry_idx));
    }
  }
  {
    std::shared_lock lock(pending_mutex_);
    saved.pending.assign(pending_.begin(), pending_.end());
  }
  saved.pin = system_pin();
  return saved;
}

// Adds to what the memory already holds instead of replacing it, and a save without a pin leaves
// the present pin alone. The sizes are compared before any change, since the loop indexes both
// lists together.
void VectorStoreMemory::restore(Saved saved) {
  if (saved.embedded.size() != saved.vectors.size()) throw core::Error::invalid_input("saved memory does not fit");
  {
    std::unique_lock lock(entries_mutex_);
    for (std::size_t index = 0; index < saved.embedded.size(); ++index) {
      entries_->add(std::move(saved.embedded[index]), std::move(saved.vectors[index]));
    }
  }
  {
    std::unique_lock lock(pending_mutex_);
    for (core::Message& message : saved.pending) pending_.push_back(std::move(message));
  }
  if (saved.pin) set_system(std::move(saved.pin));
}

std::size_t VectorStoreMemory::embedded_len() const {
  std::shared_lock lock(entries_mutex_);
  return entries_->size();
}

std::size_t VectorStoreMemory::pending_len() const {
  std::shared_lock lock(pending_mutex_);
  return pending_.size();
}

// Returns 0 when nothing was waiting, otherwise the number of entries now held in all, not just
// those added.
std::uint64_t VectorStoreMemory::flush() {
  std::deque<core::Message> batch;
  std::uint64_t clears_at_take = 0;
  {
    std::unique_lock lock(pending_mutex_);
    // Takes the whole queue in one step, so the lock is free while the embedder runs and append
    // need not wait for it.
    batch.swap(pending_);
    clears_at_take = clears_;
  }
  if (batch.empty()) return 0;
  std::vector<core::Embedding> vectors;
  try {
    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (const core::Message& message : batch) texts.push_back(message.text());
    vectors = embedder_->embed_documents(texts);
    // The loop below reads one vector for each message, so a short reply would be read past its
    // end. Throwing inside the try also sends the batch back to the queue.
    if (vectors.size() != batch.size()) {
      throw core::Error::other(fmt::format("VectorStoreMemory: embedder returned {} vectors for {} messages",
                                           vectors.size(), batch.size()));
    }
  } catch (...) {
    // The batch waits for the next flush, ahead of what arrived meanwhile.
    std::unique_lock lock(pending_mutex_);
    // After a clear in the meantime the failed batch is dropped, as putting it back would revive
    // forgotten messages.
    if (clears_ == clears_at_take) {
      pending_.insert(pending_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
    throw;
  }
  std::unique_lock lock(entries_mutex_);
  for (std::size_t message_idx = 0; message_idx < batch.size(); ++message_idx) {
    entries_->add(std::move(batch[message_idx]), std::move(vectors[message_idx]));
  }
  return entries_->size();
}

std::vector<RetrievedMessage> VectorStoreMemory::retrieve_for(std::string_view query, std::uint64_t k) {
  if (pending_len() > 0) flush();
  const std::uint64_t wanted = k == 0 ? default_top_k_ : k;
  // Embedded before the lock is taken, so that a slow embedder does not hold up writers.
  const core::Embedding query_vector = embedder_->embed_query(query);
  // Held to the end: the indices collected below point into the entries and must stay valid until
  // the messages are read.
  std::shared_lock lock(entries_mutex_);
  const std::vector<float> scores = entries_->scores(query_vector);
  // Nothing is sized from k: it may be as large as 2^64 - 1.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, scores.size()));
  // The best `count` in one pass: a heap whose top is the worst of those
  // held, which turns most entries away with one comparison. The order is
  // total, so the picks and their order are those of sorting every entry.
  const auto ranks_before_in = [&scores](std::size_t left, std::size_t right) {
    return ranks_before(scores, left, right);
  };
  // Scores of 0.2, 0.9 and 0.5 with a count of 2: entries 0 and 1 fill the heap with 0 on top,
  // entry 2 beats it and takes its place, and the sort leaves 1, 2.
  std::vector<std::size_t> order;
  order.reserve(count);
  // A count of 0 must not enter the loop, where front() would be called on an empty vector.
  for (std::size_t entry_idx = 0; entry_idx < scores.size() && count > 0; ++entry_idx) {
    if (order.size() < count) {
      order.push_back(entry_idx);
      std::push_heap(order.begin(), order.end(), ranks_before_in);
    } else if (ranks_before_in(entry_idx, order.front())) {
      // Moves the worst pick to the back, where the new entry overwrites it.
      std::pop_heap(order.begin(), order.end(), ranks_before_in);
      order.back() = entry_idx;
      std::push_heap(order.begin(), order.end(), ranks_before_in);
    }
  }
  // Sorts ascending by ranks_before_in, which means best first.
  std::sort_heap(order.begin(), order.end(), ranks_before_in);
  std::vector<RetrievedMessage> retrieved;
  retrieved.reserve(count);
  for (std::size_t rank = 0; rank < count; ++rank) {
    retrieved.push_back(RetrievedMessage{entries_->message(order[rank]), scores[order[rank]]});
  }
  return retrieved;
}

std::vector<core::Message> VectorStoreMemory::build_context(std::string_view query, core::Message current,
                                                            std::uint64_t k) {
  std::vector<RetrievedMessage> retrieved = retrieve_for(query, k);
  std::vector<core::Message> context;
  // Two extra places, for the pin and the current message. The current message goes last and is
  // not stored in the memory.
  context.reserve(retrieved.size() + 2);
  if (std::optional<core::Message> pin = system_pin()) context.push_back(std::move(*pin));
  for (RetrievedMessage& item : retrieved) context.push_back(std::move(item.message));
  context.push_back(std::move(current));
  return context;
}

}  // namespace tarnwick::memory
