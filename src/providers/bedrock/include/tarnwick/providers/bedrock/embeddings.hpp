// BedrockEmbeddings: embedding models served by Bedrock's InvokeModel, in the
// Titan format (one text per request) or the Cohere format (all texts of a
// call in one request).
//
// Immutable after construction; any number of threads may embed at once.
// Requests are signed like the chat models' (see chat.hpp) and POSTed to
// "{base}/model/{model id}/invoke"; no request hook is called. Titan
// documents are embedded with up to max_concurrency requests in flight on the
// calling thread (no thread per request), their results taken in input order.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/aws/sigv4.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/providers/common/provider_transport.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"

namespace tarnwick::providers::bedrock {

enum class BedrockEmbeddingFormat { kTitan, kCohere };

struct BedrockEmbeddingsConfig {
  aws::AwsCredentials credentials;
  std::string region;
  std::string model_id;  // goes into the request path; the embedder's name
  std::string cohere_input_type_document = "search_document";  // Cohere "input_type" of documents
  std::string cohere_input_type_query = "search_query";        // Cohere "input_type" of a query
  std::optional<std::string> endpoint_override;                 // as for the chat models
  std::chrono::milliseconds timeout{120'000};                   // one whole exchange
  std::size_t dimensions = 0;       // reported by dimensions(); sent by the Titan format
  std::size_t max_concurrency = 8;  // Titan requests in flight per call; 0 counts as 1
  BedrockEmbeddingFormat format = BedrockEmbeddingFormat::kTitan;
  bool normalize = true;  // sent with every Titan request
};

class BedrockEmbeddings final : public core::Embeddings {
 public:
  // Builds the HTTP client; makes no request. Throws core::Error
  // "http build: {}" when the client cannot be built.
  explicit BedrockEmbeddings(BedrockEmbeddingsConfig config);

  std::string_view name() const override { return config_.model_id; }
  // The service, endpoint, model and every setting that reaches a request.
  std::string cache_identity() const override;
  std::size_t dimensions() const override { return config_.dimensions; }
  const BedrockEmbeddingsConfig& config() const { return config_; }
  const Endpoint& endpoint() const { return endpoint_; }

  // One Titan request. Throws core::Error.
  core::Embedding titan_embed(std::string_view text) const;
  // One Cohere request for all `texts`; the vectors in reply order (their
  // count is checked by the callers). Throws core::Error.
  std::vector<core::Embedding> cohere_embed(std::span<const std::string> texts, std::string_view input_type) const;

  // The vector of a Titan reply. Throws core::Error "titan embed: missing `embedding`".
  static core::Embedding parse_titan_reply(const core::Json& reply);
  // The vectors of a Cohere reply. Throws core::Error "cohere bedrock embed:
  // missing `embeddings`" or "cohere bedrock embed: row not array".
  static std::vector<core::Embedding> parse_cohere_reply(const core::Json& reply);

 private:
  core::Embedding do_embed_query(std::string_view text) override;
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  core::Json titan_body(std::string_view text) const;
  // Starts the signed POST of `body`.
  http::PendingReply start(const core::Json& body) const;
  // The JSON of a reply, or the error its status or body gives.
  core::Json reply_json(http::PendingReply pending) const;
  // One request, waited for; failures with the credentials removed.
  core::Json send(const core::Json& body) const;

  BedrockEmbeddingsConfig config_;
  Endpoint endpoint_;
  common::ProviderTransport transport_;
};

}  // namespace tarnwick::providers::bedrock
