/*
 * Forwards to do_rerank inside contract_call; the callback moves the documents out, so it can run
 * only once.
 */
#include "tarnwick/core/reranker.hpp"

#include <utility>

#include "tarnwick/core/contract_call.hpp"

namespace tarnwick::core {

std::vector<Document> Reranker::rerank(std::string_view query, std::vector<Document> docs, std::size_t top_k) {
  return contract_call([&] { return do_rerank(query, std::move(docs), top_k); });
}

}  // namespace tarnwick::core
