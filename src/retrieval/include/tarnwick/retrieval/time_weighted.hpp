// A retriever for agent memory and chat history: each hit's similarity gets
// a recency bonus, (1 - decay_rate) ^ hours since the document was last
// returned or added, and every document returned is stamped as accessed now,
// so documents in use stay near the top.
//
//   TimeWeightedRetriever memory(embedder, store);
//   memory.with_decay_rate(0.01f).with_over_fetch_factor(4);
//   memory.add_documents(std::move(turns), std::move(vectors));
//   auto recent = memory.retrieve("what did we decide?", 5);
//
// The access log lives in memory only and is never pruned: it grows with
// every id added or returned, also ids the store has since deleted.
// Where the store's scores are distances (smaller is nearer), a hit's
// similarity is 1 / (1 + distance), so that the nearest still wins.
//
// Thread safety: retrieve and add_documents serve concurrent calls; the
// log's lock is taken per candidate and once for the stamps, never across
// the embedding or the search. The setters are for construction only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/core/clock.hpp"
#include "tarnwick/core/document.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/retrieval/vector_store.hpp"

namespace tarnwick::retrieval {

struct AccessEntry {
  std::string id;
  std::int64_t last_accessed_ms = 0;
};

class TimeWeightedRetriever {
 public:
  TimeWeightedRetriever(std::shared_ptr<core::Embeddings> embeddings, std::shared_ptr<VectorStore> store);

  // Clamped into [0, 1]; a NaN stays NaN (every bonus but the zero-hour
  // ones is then NaN, and retrieve still answers).
  TimeWeightedRetriever& with_decay_rate(float rate);
  // 0 is raised to 1.
  TimeWeightedRetriever& with_over_fetch_factor(std::uint64_t factor);
  // The time of stamps and of recency (the system's clock unless set).
  TimeWeightedRetriever& with_clock(std::shared_ptr<const core::Clock> clock);

  // Adds the documents to the store and stamps every id it returns with one
  // reading of the clock. A store failure is thrown and stamps nothing.
  std::vector<std::string> add_documents(std::vector<core::Document> documents,
                                         std::vector<core::Embedding> embeddings);
  // At most k hits of max(k * over_fetch_factor, k) candidates, highest
  // combined score first (equal scores in the store's order), each with
  // `score` the combined score. Throws core::Error of the embedder or store.
  std::vector<core::Document> retrieve(std::string_view query, std::size_t k);
  // The log, sorted by id (bytes ascending).
  std::vector<AccessEntry> access_log() const;
  // Puts `entries` into the log (a pickle's content), each replacing the
  // entry of its id.
  void restore_log(const std::vector<AccessEntry>& entries);

  float decay_rate() const noexcept { return decay_rate_; }
  std::uint64_t over_fetch_factor() const noexcept { return over_fetch_factor_; }

 private:
  std::int64_t last_access(const std::string& id, std::int64_t now) const;

  std::shared_ptr<core::Embeddings> embeddings_;
  std::shared_ptr<VectorStore> store_;
  std::shared_ptr<const core::Clock> clock_;
  float decay_rate_ = 0.01f;
  std::uint64_t over_fetch_factor_ = 4;
  mutable std::mutex log_mutex_;
  std::map<std::string, std::int64_t> log_;
};

}  // namespace tarnwick::retrieval
