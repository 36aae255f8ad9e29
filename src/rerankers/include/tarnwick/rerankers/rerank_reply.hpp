// The reply of a reranking service and its mapping back to the candidates:
//   {"results": [{"index": 2, "relevance_score": 0.91, ...}, ...], ...}
// (the hit list under "data" for Voyage). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/core/document.hpp"

namespace tarnwick::rerankers {

struct RerankHit {
  std::size_t index = 0;  // position in the request's "documents"
  float relevance_score = 0;
};

// Reads a whole reply body: one object, whitespace around it, holding the
// array `hits_key` exactly once; each hit an object with "index" (an integer
// from 0 to 2^64 - 1) and "relevance_score" (any number within the range of a
// 32-bit float, to which it is narrowed), each exactly once. Other members
// are skipped at both levels. Throws core::JsonError with the position.
std::vector<RerankHit> read_rerank_hits(std::string_view body, std::string_view hits_key);

// The documents the hits name, in hit order, each with the hit's score.
// `docs` are taken over. Throws core::Error Other "{service} decode: ..."
// when a hit's index is not below the number of documents or names a
// document a hit before it named: the reply then does not describe the
// candidates that were sent.
std::vector<core::Document> ranked_documents(std::vector<core::Document> docs, std::span<const RerankHit> hits,
                                             std::string_view service);

}  // namespace tarnwick::rerankers
