// Selection over documents already retrieved: maximal marginal relevance
// (mmr_select, and MaxMarginalRelevanceRetriever built on it), the
// long-context permutation and the embedding redundancy filter.
//
// Every similarity here is the cosine of two vectors summed in single
// precision in index order (0 when a vector has no length or no norm). The
// operations return copies of input documents, untouched (id, metadata and
// any earlier score travel through), and keep no state. The per-candidate
// work runs on the data-parallel pool; each similarity and score is computed
// on its own and picking is sequential, so results never depend on how the
// work is split.
//
// Thread safety: the functions are pure; the retriever is immutable after
// construction and serves any number of concurrent calls.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/retrieval/retriever.hpp"

namespace tarnwick::retrieval {

// Picks up to min(k, candidates) documents one at a time, each the remaining
// candidate with the best lambda * relevance - (1 - lambda) * redundancy,
// where relevance is its cosine with the query and redundancy its largest
// cosine with a document already picked (0 before the first pick); equal
// scores go to the earlier candidate. `lambda_mult` is clamped into [0, 1].
// Only candidates whose vector is as long as the query vector take part. A
// NaN score (a candidate vector holding NaN, a NaN lambda) ranks below every
// number, so such candidates come last, in input order.
// Throws std::invalid_argument, a caller's error and not a core error, when
// the lists differ in length ("candidates and candidate_embeddings must be
// same length") or the query vector holds NaN ("query_embedding must not
// contain NaN": it would make every relevance NaN and the pick arbitrary).
std::vector<core::Document> mmr_select(std::span<const float> query_embedding,
                                       std::span<const core::Document> candidates,
                                       std::span<const core::Embedding> candidate_embeddings, std::size_t k,
                                       float lambda_mult);
// The same over vectors that lie where their owner keeps them (the rows of
// a matrix), read in place; the same picks.
std::vector<core::Document> mmr_select(std::span<const float> query_embedding,
                                       std::span<const core::Document> candidates,
                                       std::span<const std::span<const float>> candidate_embeddings, std::size_t k,
                                       float lambda_mult);

// Takes `docs` as ordered best first and puts the best at both ends and the
// weakest in the middle: positions 0, 2, 4, ... fill the result from the
// front, 1, 3, 5, ... from the back (five become 0, 2, 4, 3, 1). Up to two
// documents stay as they are.
std::vector<core::Document> long_context_reorder(std::span<const core::Document> docs);

// Keeps, in input order, every candidate whose vector is less than
// `threshold` similar to the vector of each candidate kept before it;
// vectors of different lengths are never similar, a NaN similarity never
// reaches the threshold. Throws std::invalid_argument "candidates and
// embeddings must be same length" when the lists differ in length.
std::vector<core::Document> embedding_redundant_filter(std::span<const core::Document> candidates,
                                                       std::span<const core::Embedding> embeddings, float threshold);

class MaxMarginalRelevanceRetriever final : public Retriever {
 public:
  // `fetch_k`: candidates asked of the base (at least k); `lambda_mult` as
  // mmr_select takes it.
  MaxMarginalRelevanceRetriever(std::shared_ptr<Retriever> base, std::shared_ptr<core::Embeddings> embeddings,
                                std::size_t fetch_k, float lambda_mult);

 private:
  // k 0 calls nothing. Asks the base for max(fetch_k, k) documents; none:
  // no embedding call. Then one embed_documents call over the query and
  // every content, and the mmr_select choice. Failures of the base and the
  // embedder pass unchanged; a vector count other than documents + 1 is
  // Other "MMR retriever: embedder returned {} vectors for {} texts"; a
  // query vector holding NaN is InvalidInput.
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;

  std::shared_ptr<Retriever> base_;
  std::shared_ptr<core::Embeddings> embeddings_;
  std::size_t fetch_k_;
  float lambda_mult_;
};

}  // namespace tarnwick::retrieval
