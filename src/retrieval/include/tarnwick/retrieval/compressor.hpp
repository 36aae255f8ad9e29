// The compressor contract and its implementations. A compressor takes a
// query and the documents a retriever found for it and returns fewer or
// shorter ones: it drops what does not bear on the query and may cut the
// text of what stays.
//
// - LlmExtractCompressor asks a chat model, once per document and in
//   parallel, for the sentences relevant to the query.
// - EmbeddingsFilterCompressor keeps the documents whose embedding is close
//   enough to the query's, best first.
// - PipelineCompressor runs compressors one after another.
// - ContextualCompressionRetriever over-fetches from a base retriever and
//   lets a compressor narrow the result.
//
// Thread safety: every class here is immutable after construction and
// serves any number of concurrent calls. Blocking and cancellation follow
// the core contracts (core/model.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/retrieval/retriever.hpp"

namespace tarnwick::core {
class ChatModel;
class Embeddings;
}  // namespace tarnwick::core

namespace tarnwick::retrieval {

class Compressor {
 public:
  Compressor() = default;
  virtual ~Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The documents that stay, possibly rewritten. Takes the list; documents
  // that stay are moved. Throws core::Error.
  std::vector<core::Document> compress(std::string_view query, std::vector<core::Document> docs);

 private:
  virtual std::vector<core::Document> do_compress(std::string_view query, std::vector<core::Document> docs) = 0;
};

// The system prompt LlmExtractCompressor uses when it is given none.
inline constexpr std::string_view kDefaultExtractPrompt =
    "Given the following query and document, extract ONLY the verbatim sentences from the document that are "
    "directly relevant to answering the query. Preserve the original wording. If NO sentences are relevant, "
    "output exactly: NO_OUTPUT";

class LlmExtractCompressor final : public Compressor {
 public:
  // `max_concurrency`: model calls in flight at most (0 counts as 1; beyond
  // the semaphore's largest count, that count).
  LlmExtractCompressor(std::shared_ptr<core::ChatModel> llm, std::string prompt, std::size_t max_concurrency);

 private:
  // One model call per document (system: the prompt; user: "Query: {q}\n\n
  // Document:\n{content}"; temperature 0, at most 1024 tokens). A reply,
  // trimmed, replaces the content; a blank reply or "NO_OUTPUT" in any ASCII
  // case drops the document. Kept documents stay in input order.
  // A failed call keeps its document unchanged (and logs a warning): a
  // passing outage must not read as "nothing was relevant". When every call
  // failed, the first failure in input order is thrown. A task that could
  // not finish is Other "compress join: {}".
  std::vector<core::Document> do_compress(std::string_view query, std::vector<core::Document> docs) override;

  std::shared_ptr<core::ChatModel> llm_;
  std::string prompt_;
  std::size_t max_concurrency_;
};

class EmbeddingsFilterCompressor final : public Compressor {
 public:
  EmbeddingsFilterCompressor(std::shared_ptr<core::Embeddings> embeddings, float similarity_threshold);

 private:
  // Embeds the query, then every content in one call; keeps each document
  // whose cosine with the query (over the shorter length; 0 for a zero
  // vector) is at least the threshold, with that similarity as its score,
  // best first (ties in input order). Fewer vectors than documents is
  // Other "embeddings filter: expected {} vectors, got {}".
  std::vector<core::Document> do_compress(std::string_view query, std::vector<core::Document> docs) override;

  std::shared_ptr<core::Embeddings> embeddings_;
  float similarity_threshold_;
};

class PipelineCompressor final : public Compressor {
 public:
  explicit PipelineCompressor(std::vector<std::shared_ptr<Compressor>> steps);

 private:
  // No steps: the documents unchanged. Otherwise each step in order takes
  // the previous result (the first one even an empty input); an empty
  // result ends the pipeline, a failing step ends it with its error.
  std::vector<core::Document> do_compress(std::string_view query, std::vector<core::Document> docs) override;

  std::vector<std::shared_ptr<Compressor>> steps_;
};

class ContextualCompressionRetriever final : public Retriever {
 public:
  // `over_fetch_factor`: the base is asked for k times this many (0 counts
  // as 1).
  ContextualCompressionRetriever(std::shared_ptr<Retriever> base, std::shared_ptr<Compressor> compressor,
                                 std::size_t over_fetch_factor);

 private:
  // The compressor's first k documents for what the base returned (the
  // compressor runs even on none). Failures pass unchanged.
  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;

  std::shared_ptr<Retriever> base_;
  std::shared_ptr<Compressor> compressor_;
  std::size_t over_fetch_factor_;
};

}  // namespace tarnwick::retrieval
