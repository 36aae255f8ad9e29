/*
 * Embeds texts with a single batch request per call. The query and document entry points choose
 * the task type and hand their texts to send, which builds the URL and body, posts them and has
 * parse_reply turn the answer into vectors. Vectors are matched to texts by position alone, so
 * both entry points check the number of rows before returning.
 */
#include "tarnwick/providers/gemini/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/list_embeddings.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/trace/trace.hpp"
#include "wire.hpp"

namespace tarnwick::providers::gemini {
namespace {

using core::Json;

constexpr std::string_view kModelsPrefix = "models/";
constexpr std::string_view kService = "gemini embed";

}  // namespace

// transport_ is built from config_, not from the moved-from parameter, so config_ must stay
// declared before transport_ in the class.
GeminiEmbeddings::GeminiEmbeddings(GeminiEmbeddingsConfig config)
    : config_(std::move(config)), transport_(config_.timeout, config_.base_url, {config_.api_key}) {}

// The result begins with "models/" in either case: embed-x becomes models/embed-x, and
// models/embed-x stays as it is. send depends on this when it cuts the prefix off by length.
std::string GeminiEmbeddings::resource_name() const {
  return config_.model.starts_with(kModelsPrefix) ? config_.model : std::string(kModelsPrefix) + config_.model;
}

// Every text becomes a request of its own within the batch, in input order, and each repeats the
// model, the dimensionality and the task type.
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
  const std::string url = std::string(common::without_trailing_slashes(config_.base_url)) + "/v1beta/" +
                          std::string(kModelsPrefix) + common::percent_encode(resource_name().substr(kModelsPrefix.size())) +
                          ":batchEmbedContents?key=" + common::percent_encode(config_.api_key);
  const Json body = build_request(texts, task_type);
  // Logs the model and the number of texts, but neither the texts nor the URL, which contains the
  // key.
  TARNWICK_DEBUG("tarnwick_providers_gemini", "gemini embed batch", {"model", config_.model}, {"n", texts.size()});
  // Reading and parsing the reply happen inside the redacting call too, so errors thrown there
  // pass through it just as those of the POST do.
  return transport_.redacting([&] {
    const http::Reply reply = transport_.post_json(url, {{"accept", "application/json", false}}, body, "gemini embed ");
    return parse_reply(common::ProviderTransport::read_json(reply));
  });
}

// One entry without "values" fails the whole reply, since skipping it would shift the later
// vectors onto the wrong texts. An empty "embeddings" array gives an empty result here, and the
// count is left to the callers.
std::vector<core::Embedding> GeminiEmbeddings::parse_reply(const Json& reply) {
  const Json* embeddings = common::json_array(reply, "embeddings");
  if (embeddings == nullptr) throw core::Error::provider("gemini embed: missing `embeddings`");
  std::vector<core::Embedding> vectors;
  vectors.reserve(embeddings->size());
  for (const Json& embedding : *embeddings) {
    const Json* values = common::json_array(embedding, "values");
    if (values == nullptr) throw core::Error::provider("gemini embed: missing `values`");
    vectors.push_back(common::embedding_row(*values, kService));
  }
  return vectors;
}

std::string GeminiEmbeddings::cache_identity() const {
  // The key, the timeout and the reported dimensions are left out, so changing the key keeps the
  // identity. A new setting that alters the request body has to be added here, or vectors made
  // under different settings would share one identity.
  const std::string fields[] = {config_.base_url, config_.model, common::identity_field(config_.task_type_document), common::identity_field(config_.task_type_query), common::identity_field(config_.output_dimensionality)};
  return core::wrapped_identity("gemini_embeddings", fields);
}

core::Embedding GeminiEmbeddings::do_embed_query(std::string_view text) {
  // send takes a span of std::string, so the view is copied into a one-element array that outlives
  // the call.
  const std::string texts[] = {std::string(text)};
  return common::only_row(send(texts, config_.task_type_query), kService);
}

std::vector<core::Embedding> GeminiEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  // No texts means no request at all.
  if (texts.empty()) return {};
  std::vector<core::Embedding> rows = send(texts, config_.task_type_document);
  common::check_row_count(rows.size(), texts.size(), kService);
  return rows;
}

}  // namespace tarnwick::providers::gemini
