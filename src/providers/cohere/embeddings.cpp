#include "tarnwick/providers/cohere/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "wire.hpp"

namespace tarnwick::providers::cohere {

using core::Json;

CohereEmbeddings::CohereEmbeddings(CohereEmbeddingsConfig config)
    : config_(std::move(config)), transport_(config_.timeout) {}

std::vector<core::Embedding> CohereEmbeddings::send(std::span<const std::string> texts,
                                                    std::string_view input_type) const {
  Json body = {{"embedding_types", Json::array({"float"})},
               {"input_type", input_type},
               {"model", config_.model},
               {"texts", Json::array()}};
  for (const std::string& text : texts) body["texts"].push_back(text);
  const http::Reply reply =
      transport_.post_json(endpoint(config_.base_url, "/v2/embed"), request_headers(config_.api_key), body, "embeddings ");
  return parse_reply(http::ProviderTransport::read_json(reply));
}

std::vector<core::Embedding> CohereEmbeddings::parse_reply(const Json& reply) {
  const Json* embeddings = http::json_object(reply, "embeddings");
  const Json* rows = embeddings != nullptr ? http::json_array(*embeddings, "float") : nullptr;
  if (rows == nullptr) throw core::Error::provider("cohere embed: missing embeddings.float");
  std::vector<core::Embedding> vectors;
  vectors.reserve(rows->size());
  for (const Json& row : *rows) {
    if (!row.is_array()) throw core::Error::provider("cohere embed: row not array");
    core::Embedding vector;
    vector.reserve(row.size());
    for (const Json& number : row) {
      if (number.is_number()) vector.push_back(core::embedding_value(number.get<double>(), "cohere embed"));
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

core::Embedding CohereEmbeddings::do_embed_query(std::string_view text) {
  const std::string texts[] = {std::string(text)};
  std::vector<core::Embedding> vectors = send(texts, config_.input_type_query);
  if (vectors.empty()) throw core::Error::provider("embed_query: empty result");
  return std::move(vectors.back());
}

std::vector<core::Embedding> CohereEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  if (texts.empty()) return {};
  return send(texts, config_.input_type_document);
}

}  // namespace tarnwick::providers::cohere
