// The vector-store contract: documents go in with their embedding vectors, a
// query vector comes back as the nearest stored documents (optionally only
// those a MetadataFilter admits), documents are deleted by id and counted.
// The in-process stores (src/stores/memory, src/stores/hnsw) and the clients
// of vector databases implement it; retrievers, indexing operations and the
// Python store classes hold a store only through std::shared_ptr<VectorStore>.
//
// Scores are 32-bit floats whose sums run in index order, so the values a
// caller sees come out bit for bit whatever the vector code; a NaN score
// sorts last and equal scores keep insertion order wherever we rank.
//
// Thread safety: a store serves any number of concurrent calls from any
// thread; each guards its own state. Blocking and cancellation follow the
// core contracts (core/model.hpp): operations block, refuse to start under a
// cancelled token and throw core::Error on failure; implementations override
// the private do_ operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::retrieval {

// Metadata key to the value the document must hold under it. The entries'
// order means nothing.
using MetadataFilter = std::map<std::string, core::BoxedJson>;

// JSON equality as filters read it: same kind, integers never equal to
// floating-point numbers (2 is not 2.0), objects whatever their key order.
bool metadata_value_equal(const core::Json& left, const core::Json& right);

// True when `filter` is absent or `metadata` holds every key of it with an
// equal value (an empty filter admits everything). A number or boolean in
// the filter also admits metadata held as its text: 2019 and 2019.0 admit
// "2019" and "2019.0", true admits "true" and "True".
bool filter_admits(const MetadataFilter* filter, const std::map<std::string, core::BoxedJson>& metadata);

// The texts that metadata held as text may hold to stand for the filter
// value `wanted` (a number or a boolean; none for any other value): 2019 and
// 2019.0 give "2019" and "2019.0", true gives "true" and "True". Metadata
// given from Python is kept as its text, while a filter (one a model wrote
// for a self-query, say) holds typed values.
std::vector<std::string> filter_value_texts(const core::Json& wanted);

// The integer a double stands for exactly (2019.0 is 2019), or nullopt for
// a fraction, a non-finite value or one beyond 2^53.
std::optional<std::int64_t> exact_integer(double value) noexcept;

class VectorStore {
 public:
  VectorStore() = default;
  virtual ~VectorStore() = default;
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Stores each document with the vector at its position and returns the
  // ids it was stored under, in input order. Unequal counts throw
  // InvalidInput "len mismatch: docs={} embs={}" before anything is stored.
  std::vector<std::string> add(std::vector<core::Document> docs, std::vector<core::Embedding> embeddings);
  // At most k copies of the nearest stored documents that `filter` admits
  // (null: every document), nearest first, each with its score set.
  std::vector<core::Document> similarity_search(std::span<const float> query, std::size_t k,
                                                const MetadataFilter* filter = nullptr);
  // Removes the documents stored under each id; unknown ids change nothing.
  void remove(std::span<const std::string> ids);
  // The number of stored documents; 0 when the store cannot count. Never throws.
  std::size_t len() noexcept;
  bool is_empty() noexcept { return len() == 0; }
  // Whether search scores are distances (smaller is nearer) rather than
  // similarities; consumers that add to a score convert them. Never throws.
  bool scores_are_distances() const noexcept { return do_scores_are_distances(); }

 private:
  virtual std::vector<std::string> do_add(std::vector<core::Document> docs,
                                          std::vector<core::Embedding> embeddings) = 0;
  virtual std::vector<core::Document> do_similarity_search(std::span<const float> query, std::size_t k,
                                                           const MetadataFilter* filter) = 0;
  virtual void do_remove(std::span<const std::string> ids) = 0;
  virtual std::size_t do_len() noexcept = 0;
  virtual bool do_scores_are_distances() const noexcept { return false; }
};

// The length check every store makes first in add: InvalidInput
// "len mismatch: docs={} embs={}" when the counts differ.
void require_one_vector_per_document(std::size_t documents, std::size_t vectors);

}  // namespace tarnwick::retrieval
