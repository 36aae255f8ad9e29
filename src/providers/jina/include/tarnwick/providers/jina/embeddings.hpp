// JinaEmbeddings: the embedder over the Jina embeddings service.
//
// Immutable after construction; any number of threads may embed at once.
// Each call is one POST of all its texts to "{base_url}/embeddings" (trailing
// slashes of the base dropped) with the bearer authorisation. Documents and
// queries go with their own task names, and an optional output width asks
// the service for shortened vectors.
//
// The vectors come back in the order of the texts: the reply's rows are
// placed by their "index" members, and a reply whose rows do not match the
// texts one to one is an error, never a shifted list.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/providers/common/provider_transport.hpp"

namespace tarnwick::providers::jina {

struct JinaEmbeddingsConfig {
  std::optional<std::size_t> output_dimensions;  // sent as "dimensions" when set
  std::string api_key;
  std::string base_url;  // with the version path ("/v1")
  std::string model;
  std::optional<std::string> task_document;  // "task" of embed_documents; absent: no key
  std::optional<std::string> task_query;     // "task" of embed_query; absent: no key
  std::chrono::milliseconds timeout{120'000};
  std::size_t dimensions = 0;  // what dimensions() reports; never compared with replies
};

class JinaEmbeddings final : public core::Embeddings {
 public:
  // Builds the HTTP client; makes no request and checks no setting. Throws
  // core::Error "http build: {}" when the client cannot be built.
  explicit JinaEmbeddings(JinaEmbeddingsConfig config);

  std::string_view name() const override { return config_.model; }
  // The service, endpoint, model and every setting that reaches a request.
  std::string cache_identity() const override;
  std::size_t dimensions() const override { return config_.dimensions; }
  const JinaEmbeddingsConfig& config() const { return config_; }

 private:
  // One request for `texts` with `task`; the rows placed by index, not yet
  // counted against the texts. Throws core::Error.
  std::vector<core::Embedding> request(std::span<const std::string> texts, const std::optional<std::string>& task) const;

  core::Embedding do_embed_query(std::string_view text) override;
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  JinaEmbeddingsConfig config_;
  common::ProviderTransport transport_;
};

}  // namespace tarnwick::providers::jina
