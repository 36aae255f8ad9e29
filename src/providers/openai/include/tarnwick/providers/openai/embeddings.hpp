// OpenAIEmbeddings: the embedding model over the OpenAI embeddings endpoint
// and every server that speaks the same protocol.
//
// Immutable after construction; any number of threads may embed at once.
// Each call is one POST of all its texts to "{base_url}/embeddings" with the
// bearer authorisation; no request hook is called.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/common/provider_transport.hpp"

namespace tarnwick::providers::openai {

struct OpenAIEmbeddingsConfig {
  std::string api_key;
  std::string base_url;  // with the version path; "/embeddings" is appended as is
  std::string model;
  std::chrono::milliseconds timeout{120'000};
  std::size_t dimensions = 0;                       // what dimensions() reports
  std::optional<std::size_t> override_dimensions;  // sent as "dimensions" when set
};

class OpenAIEmbeddings final : public core::Embeddings {
 public:
  // Builds the HTTP client; makes no request. Throws core::Error
  // "http build: {}" when the client cannot be built.
  explicit OpenAIEmbeddings(OpenAIEmbeddingsConfig config);

  std::string_view name() const override { return config_.model; }
  // The service, endpoint, model and every setting that reaches a request.
  std::string cache_identity() const override;
  std::size_t dimensions() const override { return config_.dimensions; }
  const OpenAIEmbeddingsConfig& config() const { return config_; }

  // One request for all `texts`; the vectors placed by their "index" members
  // (in the order of the reply's "data" array when none has one). Throws
  // core::Error.
  std::vector<core::Embedding> send(std::span<const std::string> texts) const;

  // The vectors of a reply, as common::read_embedding_rows reads them for the
  // service "embeddings" ("embeddings: missing `data`", ...).
  static std::vector<core::Embedding> parse_reply(const core::Json& reply);

 private:
  core::Embedding do_embed_query(std::string_view text) override;
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  OpenAIEmbeddingsConfig config_;
  common::ProviderTransport transport_;
};

}  // namespace tarnwick::providers::openai
