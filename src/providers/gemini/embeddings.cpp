#include "tarnwick/providers/gemini/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/http/provider_wire.hpp"
#include "wire.hpp"

namespace tarnwick::providers::gemini {
namespace {

using core::Json;

constexpr std::string_view kModelsPrefix = "models/";

}  // namespace

GeminiEmbeddings::GeminiEmbeddings(GeminiEmbeddingsConfig config)
    : config_(std::move(config)), transport_(config_.timeout) {}

std::string GeminiEmbeddings::resource_name() const {
  return config_.model.starts_with(kModelsPrefix) ? config_.model : std::string(kModelsPrefix) + config_.model;
}

Json GeminiEmbeddings::build_request(std::span<const std::string> texts,
                                     const std::optional<std::string>& task_type) const {
  const std::string model = resource_name();
  Json requests = Json::array();
  for (const std::string& text : texts) {
    Json request = {{"content", {{"parts", Json::array({{{"text", text}}})}}}, {"model", model}};
    if (config_.output_dimensionality) request["output_dimensionality"] = *config_.output_dimensionality;
    if (task_type) request["task_type"] = *task_type;
    requests.push_back(std::move(request));
  }
  return {{"requests", std::move(requests)}};
}

std::vector<core::Embedding> GeminiEmbeddings::send(std::span<const std::string> texts,
                                                    const std::optional<std::string>& task_type) const {
  // The model goes into the path as one segment after its "models/" prefix.
  const std::string url = std::string(http::without_trailing_slashes(config_.base_url)) + "/v1beta/" +
                          std::string(kModelsPrefix) + http::percent_encode(resource_name().substr(kModelsPrefix.size())) +
                          ":batchEmbedContents?key=" + http::percent_encode(config_.api_key);
  const Json body = build_request(texts, task_type);
  return without_secret(config_.api_key, [&] {
    const http::Reply reply = transport_.post_json(url, {{"accept", "application/json", false}}, body, "gemini embed ");
    return parse_reply(http::ProviderTransport::read_json(reply));
  });
}

std::vector<core::Embedding> GeminiEmbeddings::parse_reply(const Json& reply) {
  const Json* embeddings = http::json_array(reply, "embeddings");
  if (embeddings == nullptr) throw core::Error::provider("gemini embed: missing `embeddings`");
  std::vector<core::Embedding> vectors;
  vectors.reserve(embeddings->size());
  for (const Json& embedding : *embeddings) {
    const Json* values = http::json_array(embedding, "values");
    if (values == nullptr) throw core::Error::provider("gemini embed: missing `values`");
    core::Embedding vector;
    vector.reserve(values->size());
    for (const Json& number : *values) {
      if (number.is_number()) vector.push_back(core::embedding_value(number.get<double>(), "gemini embed"));
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

core::Embedding GeminiEmbeddings::do_embed_query(std::string_view text) {
  const std::string texts[] = {std::string(text)};
  std::vector<core::Embedding> vectors = send(texts, config_.task_type_query);
  if (vectors.empty()) throw core::Error::provider("embed_query: empty result");
  return std::move(vectors.back());
}

std::vector<core::Embedding> GeminiEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  if (texts.empty()) return {};
  return send(texts, config_.task_type_document);
}

}  // namespace tarnwick::providers::gemini
