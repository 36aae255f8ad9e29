// The reranker contract: a query and candidate documents in, the documents
// the implementation ranks out, each with its score. The hosted rerankers
// and the retrieval layer's own implement it; callers hold one through
// std::shared_ptr<Reranker>.
//
// Thread safety: a reranker keeps no state between calls and serves any
// number of concurrent calls. Blocking and cancellation follow the chat-model
// contract (model.hpp): rerank blocks, observes the calling thread's current
// cancel token and throws Error on failure; implementations override do_rerank.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tarnwick/core/document.hpp"

namespace tarnwick::core {

class Reranker {
 public:
  Reranker() = default;
  virtual ~Reranker() = default;
  Reranker(const Reranker&) = delete;
  Reranker& operator=(const Reranker&) = delete;

  // Takes the candidates over and returns the ones ranked for `query`. Which
  // come back, in what order, with which scores, and how `top_k` bounds them
  // is each implementation's own. Throws Error.
  std::vector<Document> rerank(std::string_view query, std::vector<Document> docs, std::size_t top_k);

 private:
  // May throw runtime::Cancelled from its waits.
  virtual std::vector<Document> do_rerank(std::string_view query, std::vector<Document> docs, std::size_t top_k) = 0;
};

}  // namespace tarnwick::core
