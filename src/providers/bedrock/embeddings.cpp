#include "tarnwick/providers/bedrock/embeddings.hpp"

#include <algorithm>
#include <deque>

#include <nlohmann/json.hpp>

#include "signed_request.hpp"
#include "wire.hpp"

namespace tarnwick::providers::bedrock {

using core::Json;

BedrockEmbeddings::BedrockEmbeddings(BedrockEmbeddingsConfig config)
    : config_(std::move(config)),
      endpoint_(resolve_endpoint(config_.endpoint_override, config_.region)),
      transport_(config_.timeout) {}

http::Request BedrockEmbeddings::signed_request(const Json& body) const {
  return signed_post({config_.credentials, config_.region, endpoint_, config_.model_id}, "invoke", body);
}

Json BedrockEmbeddings::reply_json(const http::Reply& reply) {
  if (!is_success(reply.status)) fail_status(reply.status, error_body(reply), "bedrock embed ", true);
  return http::ProviderTransport::read_json(reply);
}

Json BedrockEmbeddings::titan_body(std::string_view text) const {
  return {{"dimensions", config_.dimensions}, {"inputText", text}, {"normalize", config_.normalize}};
}

core::Embedding BedrockEmbeddings::parse_titan_reply(const Json& reply) {
  const Json* embedding = member(reply, "embedding");
  if (embedding == nullptr || !embedding->is_array()) throw core::Error::provider("titan embed: missing `embedding`");
  return number_vector(*embedding, "titan embed");
}

std::vector<core::Embedding> BedrockEmbeddings::parse_cohere_reply(const Json& reply) {
  const Json* embeddings = member(reply, "embeddings");
  const Json* rows = nullptr;
  if (embeddings != nullptr && embeddings->is_array()) {
    rows = embeddings;
  } else if (const Json* floats = embeddings != nullptr ? member(*embeddings, "float") : nullptr;
             floats != nullptr && floats->is_array()) {
    rows = floats;
  }
  if (rows == nullptr) throw core::Error::provider("cohere bedrock embed: missing `embeddings`");
  std::vector<core::Embedding> vectors;
  vectors.reserve(rows->size());
  for (const Json& row : *rows) {
    if (!row.is_array()) throw core::Error::provider("cohere bedrock embed: row not array");
    vectors.push_back(number_vector(row, "cohere bedrock embed"));
  }
  return vectors;
}

core::Embedding BedrockEmbeddings::titan_embed(std::string_view text) const {
  return parse_titan_reply(reply_json(send_or_fail(transport_.client(), signed_request(titan_body(text)))));
}

std::vector<core::Embedding> BedrockEmbeddings::cohere_embed(std::span<const std::string> texts,
                                                             std::string_view input_type) const {
  Json body = {{"embedding_types", Json::array({"float"})}, {"input_type", input_type}, {"texts", Json::array()}};
  for (const std::string& text : texts) body["texts"].push_back(text);
  return parse_cohere_reply(reply_json(send_or_fail(transport_.client(), signed_request(body))));
}

core::Embedding BedrockEmbeddings::do_embed_query(std::string_view text) {
  if (config_.format == BedrockEmbeddingFormat::kTitan) return titan_embed(text);
  const std::string texts[] = {std::string(text)};
  std::vector<core::Embedding> vectors = cohere_embed(texts, config_.cohere_input_type_query);
  if (vectors.empty()) throw core::Error::provider("embed_query: empty result");
  return std::move(vectors.back());
}

std::vector<core::Embedding> BedrockEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  if (texts.empty()) return {};
  if (config_.format == BedrockEmbeddingFormat::kCohere) return cohere_embed(texts, config_.cohere_input_type_document);

  // A window of started requests, taken in input order: a request that ends
  // early keeps its place until those before it are taken, so at most
  // `window` texts are ever started and not yet taken.
  const std::size_t window = std::max<std::size_t>(config_.max_concurrency, 1);
  std::deque<http::PendingReply> in_flight;
  std::vector<core::Embedding> vectors;
  vectors.reserve(texts.size());
  std::optional<core::Error> first_failure;
  std::size_t next_start = 0;
  const auto start_next = [&] {
    // Only the URL and headers are checked before sending, and they are the
    // same for every text: a refusal comes with the first request.
    try {
      in_flight.push_back(transport_.client().start(signed_request(titan_body(texts[next_start]))));
    } catch (const http::TransportError& failure) {
      throw core::Error::provider(std::string("send: ") + failure.what());
    }
    ++next_start;
  };
  while (next_start < texts.size() && in_flight.size() < window) start_next();
  while (!in_flight.empty()) {
    http::PendingReply pending = std::move(in_flight.front());
    in_flight.pop_front();
    try {
      core::Embedding vector = parse_titan_reply(reply_json(wait_or_fail(std::move(pending))));
      if (!first_failure) vectors.push_back(std::move(vector));
    } catch (const core::Error& failure) {
      if (!first_failure) first_failure = failure;
    }
    if (next_start < texts.size()) start_next();
  }
  if (first_failure) throw *first_failure;
  return vectors;
}

}  // namespace tarnwick::providers::bedrock
