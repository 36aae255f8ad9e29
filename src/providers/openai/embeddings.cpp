#include "tarnwick/providers/openai/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "wire.hpp"

namespace tarnwick::providers::openai {

using core::Json;

OpenAIEmbeddings::OpenAIEmbeddings(OpenAIEmbeddingsConfig config)
    : config_(std::move(config)), transport_(config_.timeout) {}

std::vector<core::Embedding> OpenAIEmbeddings::send(std::span<const std::string> texts) const {
  Json body = Json::object();
  body["model"] = config_.model;
  body["input"] = Json::array();
  for (const std::string& text : texts) body["input"].push_back(text);
  if (config_.override_dimensions) body["dimensions"] = *config_.override_dimensions;
  const http::Reply reply = transport_.post_json(endpoint(config_.base_url, "/embeddings"),
                                                 {http::bearer_authorization(config_.api_key)}, body, "embeddings ");
  return parse_reply(http::ProviderTransport::read_json(reply));
}

std::vector<core::Embedding> OpenAIEmbeddings::parse_reply(const Json& reply) {
  const auto data = reply.is_object() ? reply.find("data") : reply.end();
  if (!reply.is_object() || data == reply.end() || !data->is_array()) {
    throw core::Error::provider("embeddings: missing `data`");
  }
  std::vector<core::Embedding> vectors;
  vectors.reserve(data->size());
  for (const Json& item : *data) {
    const auto embedding = item.is_object() ? item.find("embedding") : item.end();
    if (!item.is_object() || embedding == item.end() || !embedding->is_array()) {
      throw core::Error::provider("embeddings: missing `embedding`");
    }
    core::Embedding vector;
    vector.reserve(embedding->size());
    for (const Json& number : *embedding) {
      if (number.is_number()) vector.push_back(core::embedding_value(number.get<double>(), "embeddings"));
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

core::Embedding OpenAIEmbeddings::do_embed_query(std::string_view text) {
  const std::string texts[] = {std::string(text)};
  std::vector<core::Embedding> vectors = send(texts);
  if (vectors.empty()) throw core::Error::provider("embed_query: empty result");
  return std::move(vectors.back());
}

std::vector<core::Embedding> OpenAIEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  if (texts.empty()) return {};
  return send(texts);
}

}  // namespace tarnwick::providers::openai
