// The retriever contract: a text query and a count k in, documents out, best
// first. Retrievers compose: the hybrid, ensemble, reranking and race
// retrievers hold others only through std::shared_ptr<Retriever> and know
// nothing of what lies behind them. How many documents come back and what
// their scores mean is each implementation's own.
//
// VectorRetriever, the dense retriever most compositions rest on, embeds the
// query and asks a vector store for the nearest documents.
//
// Thread safety: a retriever serves any number of concurrent calls. Blocking
// and cancellation follow the core contracts (core/model.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/retrieval/vector_store.hpp"

namespace tarnwick::core {
class Embeddings;
}  // namespace tarnwick::core

namespace tarnwick::retrieval {

class Retriever {
 public:
  Retriever() = default;
  virtual ~Retriever() = default;
  Retriever(const Retriever&) = delete;
  Retriever& operator=(const Retriever&) = delete;

  // The documents for `query`, best first. Throws core::Error.
  std::vector<core::Document> retrieve(std::string_view query, std::size_t k);
  // Whether the scores retrieve sets are distances (smaller is nearer), as
  // the store behind says; known at the latest once retrieve has run.
  bool scores_are_distances() const noexcept { return do_scores_are_distances(); }

 private:
  virtual std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) = 0;
  virtual bool do_scores_are_distances() const noexcept { return false; }
};

class VectorRetriever final : public Retriever {
 public:
  // `filter` restricts every search; retrievers built from Python have none.
  VectorRetriever(std::shared_ptr<core::Embeddings> embeddings, std::shared_ptr<VectorStore> store,
                  std::optional<MetadataFilter> filter = std::nullopt);

 private:
  // Embeds the query unchanged (a failure is passed on and nothing is
  // searched), then returns the store's k nearest documents as it gave them.
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;
  bool do_scores_are_distances() const noexcept override { return store_->scores_are_distances(); }

  std::shared_ptr<core::Embeddings> embeddings_;
  std::shared_ptr<VectorStore> store_;
  std::optional<MetadataFilter> filter_;
};

}  // namespace tarnwick::retrieval
