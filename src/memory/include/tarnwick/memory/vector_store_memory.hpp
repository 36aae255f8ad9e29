// VectorStoreMemory: recalls the past messages most similar to a query.
// Appending only queues a message; flush embeds the whole queue in one call
// of the embedder; retrieve_for flushes when something waits, embeds the
// query and ranks every embedded message by cosine similarity (32-bit
// floats over the leading components both vectors have). A pinned message
// lives apart and is never embedded. Nothing is ever evicted. The ranking
// reads every stored vector, on the data-parallel helpers as well as the
// calling thread (runtime/data_parallel.hpp) when there are many.
//
// Thread-safety: any number of threads at once. The embedded messages, the
// queue and the pin each have a readers-writer lock of their own; no
// operation holds two of them, and none holds any while the embedder runs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::memory {

class EmbeddedMessages;

// One retrieved message and its cosine similarity to the query.
struct RetrievedMessage {
  core::Message message;
  float score = 0.0F;
};

class VectorStoreMemory {
 public:
  // An empty memory. A `default_top_k` of 0 is taken as 1.
  // REQUIRES: embedder is not null.
  VectorStoreMemory(std::shared_ptr<core::Embeddings> embedder, std::uint64_t default_top_k);
  ~VectorStoreMemory();
  VectorStoreMemory(const VectorStoreMemory&) = delete;
  VectorStoreMemory& operator=(const VectorStoreMemory&) = delete;

  // A system message replaces the pin; any other joins the queue.
  void append(core::Message message);
  // The pin becomes exactly `pin`, whatever its role; nullopt removes it.
  void set_system(std::optional<core::Message> pin);
  std::optional<core::Message> system_pin() const;
  // Removes the embedded messages, then the queue, then the pin.
  void clear();
  std::size_t embedded_len() const;
  std::size_t pending_len() const;

  // Embeds the whole queue in one embed_documents call and returns the
  // number of embedded messages after it; 0 at once, without a call, when
  // nothing waits. Throws the embedder's core::Error unchanged, or Other
  // "VectorStoreMemory: embedder returned {} vectors for {} messages"; on
  // failure the batch goes back to the front of the queue, ahead of
  // messages appended meanwhile (unless clear ran meanwhile).
  std::uint64_t flush();
  // The best min(k, embedded) messages for `query`, highest score first,
  // equal scores in embedding order, scores that are not a number last. A
  // `k` of 0 means the default. Flushes first when something waits; embeds
  // the query even when nothing is embedded. Throws the failures of the
  // flush and of embed_query unchanged.
  std::vector<RetrievedMessage> retrieve_for(std::string_view query, std::uint64_t k);
  // The pin (read after the retrieval), the retrieved messages best first,
  // then `current`, which is not stored. Throws the retrieval's failures.
  std::vector<core::Message> build_context(std::string_view query, core::Message current, std::uint64_t k);

  const std::shared_ptr<core::Embeddings>& embedder() const noexcept { return embedder_; }

  // Everything it holds, for a copy (a pickle): the embedded messages and
  // their vectors in embedding order, the queue, the pin. Restoring adds
  // them after what the memory holds (a new one holds nothing), in order, so
  // the copy ranks every query as this one does; nothing is embedded again.
  struct Saved {
    std::vector<core::Message> embedded;
    std::vector<core::Embedding> vectors;  // one per embedded message
    std::vector<core::Message> pending;
    std::optional<core::Message> pin;
  };
  Saved save() const;
  // Throws InvalidInput "saved memory does not fit" when the counts of
  // messages and vectors differ.
  void restore(Saved saved);

 private:
  std::shared_ptr<core::Embeddings> embedder_;
  std::uint64_t default_top_k_;

  mutable std::shared_mutex entries_mutex_;
  std::unique_ptr<EmbeddedMessages> entries_;  // guarded by entries_mutex_

  mutable std::shared_mutex pending_mutex_;
  std::deque<core::Message> pending_;  // guarded by pending_mutex_
  std::uint64_t clears_ = 0;           // guarded by pending_mutex_: a failed batch is dropped after one

  mutable std::shared_mutex system_mutex_;
  std::optional<core::Message> system_;  // guarded by system_mutex_
};

}  // namespace tarnwick::memory
