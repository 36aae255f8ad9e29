// CohereEmbeddings: the embedding model over the Cohere v2 embed API.
//
// Immutable after construction; any number of threads may embed at once.
// Each call is one POST of all its texts to "{base_url}/v2/embed" (trailing
// slashes of the base ignored) with the bearer authorisation, an input type
// that differs for queries and documents, and float embeddings asked for; no
// request hook is called.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/common/provider_transport.hpp"

namespace tarnwick::providers::cohere {

struct CohereEmbeddingsConfig {
  std::string api_key;
  std::string model;
  std::string base_url;  // the service root without a version path
  std::string input_type_document = "search_document";
  std::string input_type_query = "search_query";
  std::chrono::milliseconds timeout{120'000};
  std::size_t dimensions = 0;  // what dimensions() reports; never sent or checked
};

class CohereEmbeddings final : public core::Embeddings {
 public:
  // Builds the HTTP client; makes no request. Throws core::Error
  // "http build: {}" when the client cannot be built.
  explicit CohereEmbeddings(CohereEmbeddingsConfig config);

  std::string_view name() const override { return config_.model; }
  // The service, endpoint, model and every setting that reaches a request.
  std::string cache_identity() const override;
  std::size_t dimensions() const override { return config_.dimensions; }
  const CohereEmbeddingsConfig& config() const { return config_; }

  // One request for all `texts` with `input_type`; the rows of the reply in
  // order. Throws core::Error.
  std::vector<core::Embedding> send(std::span<const std::string> texts, std::string_view input_type) const;

  // The vectors of a reply. Throws core::Error
  // "cohere embed: missing embeddings.float" or "cohere embed: row not array".
  static std::vector<core::Embedding> parse_reply(const core::Json& reply);

 private:
  core::Embedding do_embed_query(std::string_view text) override;
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  CohereEmbeddingsConfig config_;
  common::ProviderTransport transport_;
};

}  // namespace tarnwick::providers::cohere
