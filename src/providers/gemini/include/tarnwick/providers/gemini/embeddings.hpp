// GeminiEmbeddings: the embedding model over the Gemini batch-embedding API.
//
// Immutable after construction; any number of threads may embed at once.
// Each call is one POST of all its texts to
// "{base_url}/v1beta/models/{model}:batchEmbedContents?key={api_key}", with a
// task type that differs for queries and documents; no request hook is
// called. The model and the key are percent-encoded into the URL, and the key
// never appears in an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/common/provider_transport.hpp"

namespace tarnwick::providers::gemini {

struct GeminiEmbeddingsConfig {
  std::string api_key;
  std::string model;     // with or without the "models/" prefix; name() returns it as given
  std::string base_url;  // scheme and host; trailing slashes are ignored
  std::size_t dimensions = 0;                       // what dimensions() reports; never sent
  std::optional<std::string> task_type_document;    // "task_type" of embed_documents, when set
  std::optional<std::string> task_type_query;       // "task_type" of embed_query, when set
  std::optional<std::uint64_t> output_dimensionality;  // sent with every text when set
  std::chrono::milliseconds timeout{120'000};
};

class GeminiEmbeddings final : public core::Embeddings {
 public:
  // Builds the HTTP client; makes no request. Throws core::Error
  // "http build: {}" when the client cannot be built.
  explicit GeminiEmbeddings(GeminiEmbeddingsConfig config);

  std::string_view name() const override { return config_.model; }
  // The service, endpoint, model and every setting that reaches a request.
  std::string cache_identity() const override;
  std::size_t dimensions() const override { return config_.dimensions; }
  const GeminiEmbeddingsConfig& config() const { return config_; }

  // The model's resource name: the model when it begins with "models/",
  // else "models/" followed by it.
  std::string resource_name() const;
  // The request body for `texts` with `task_type`. Cannot fail.
  core::Json build_request(std::span<const std::string> texts, const std::optional<std::string>& task_type) const;

  // One request for all `texts`; the vectors in reply order. Throws core::Error.
  std::vector<core::Embedding> send(std::span<const std::string> texts,
                                    const std::optional<std::string>& task_type) const;

  // The vectors of a reply. Throws core::Error
  // "gemini embed: missing `embeddings`" or "gemini embed: missing `values`".
  static std::vector<core::Embedding> parse_reply(const core::Json& reply);

 private:
  core::Embedding do_embed_query(std::string_view text) override;
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  GeminiEmbeddingsConfig config_;
  common::ProviderTransport transport_;
};

}  // namespace tarnwick::providers::gemini
