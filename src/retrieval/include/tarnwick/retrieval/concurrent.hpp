// Batch retrieval and reranking: one retriever over many queries, or one
// reranker over many (query, candidates) pairs, with a bound on the calls in
// flight. Each input gets exactly one slot in the result, in input order:
// its documents or its own error, so one failing input never hides the
// others and nothing fails as a whole.
//
//   auto slots = retrieve_concurrent(retriever, {"q1", "q2"}, 10, 8);
//   if (auto* docs = std::get_if<std::vector<core::Document>>(&slots[0])) ...
//
// Thread safety: any thread. The component is called from several runtime
// workers at once. Blocking and cancellation follow the core contracts: a
// cancelled caller stops the calls still running and gets the cancellation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::core {
class Reranker;
}  // namespace tarnwick::core

namespace tarnwick::retrieval {

class Retriever;

// One input's outcome: the component's documents, in its order, or its error.
using DocumentsOrError = std::variant<std::vector<core::Document>, core::Error>;

struct RerankPair {
  std::string query;
  std::vector<core::Document> candidates;
};

// Retriever::retrieve(query, k) once per query (duplicates included), at
// most max(max_concurrency, 1) at a time; a bound beyond the semaphore's
// largest count is that count. A component's core error fills its input's
// slot unchanged; anything else it throws is Other "retrieve task join:
// {}" in the same slot. No queries: an empty list, nothing called.
std::vector<DocumentsOrError> retrieve_concurrent(std::shared_ptr<Retriever> retriever,
                                                  std::vector<std::string> queries, std::size_t k,
                                                  std::uint64_t max_concurrency);

// Reranker::rerank(query, candidates, top_k) once per pair (an empty
// candidate list included), as retrieve_concurrent does, with "rerank task
// join: {}". Takes the pairs: each pair's candidates move into its call.
std::vector<DocumentsOrError> rerank_concurrent(std::shared_ptr<core::Reranker> reranker,
                                                std::vector<RerankPair> pairs, std::size_t top_k,
                                                std::uint64_t max_concurrency);

}  // namespace tarnwick::retrieval
