/*
 * Embeds texts with one POST per call and reads the vectors back in the order of the reply's rows.
 * Queries and documents both go through send and differ only in the input type they pass. Each
 * entry point then checks the number of rows against what it asked for, which send and parse_reply
 * leave to their caller.
 */
#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/providers/cohere/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/list_embeddings.hpp"
#include "wire.hpp"

namespace tarnwick::providers::cohere {

namespace {

using core::Json;

constexpr std::string_view kService = "cohere embed";

}  // namespace

// The transport is built from config_, not from the parameter, which has been moved from by then.
// This needs config_ to stay declared before transport_ in the class.
CohereEmbeddings::CohereEmbeddings(CohereEmbeddingsConfig config)
    : config_(std::move(config)), transport_(config_.timeout, config_.base_url, {config_.api_key}) {}

std::vector<core::Embedding> CohereEmbeddings::send(std::span<const std::string> texts,
                                                    std::string_view input_type) const {
  Json body = {{"embedding_types", Json::array({"float"})},
               {"input_type", input_type},
               {"model", config_.model},
               {"texts", Json::array()}};
  for (const std::string& text : texts) body["texts"].push_back(text);
  const http::Reply reply =
      transport_.post_json(endpoint(config_.base_url, "/v2/embed"), request_headers(config_.api_key), body, "embeddings ");
  return parse_reply(common::ProviderTransport::read_json(reply));
}

std::vector<core::Embedding> CohereEmbeddings::parse_reply(const Json& reply) {
  const Json* embeddings = common::json_object(reply, "embeddings");
  // The rows sit under the name of the embedding type, so "float" here must match the
  // "embedding_types" that send asks for.
  const Json* rows = embeddings != nullptr ? common::json_array(*embeddings, "float") : nullptr;
  if (rows == nullptr) throw core::Error::provider("cohere embed: missing embeddings.float");
  std::vector<core::Embedding> vectors;
  vectors.reserve(rows->size());
  for (const Json& row : *rows) {
    if (!row.is_array()) throw core::Error::provider("cohere embed: row not array");
    vectors.push_back(common::embedding_row(row, kService));
  }
  return vectors;
}

// The API key, timeout and reported dimensions are left out, so changing one of them keeps the
// identity, while a new model or input type changes it.
std::string CohereEmbeddings::cache_identity() const {
  const std::string fields[] = {config_.base_url, config_.model, config_.input_type_document, config_.input_type_query};
  return core::wrapped_identity("cohere_embeddings", fields);
}

core::Embedding CohereEmbeddings::do_embed_query(std::string_view text) {
  const std::string texts[] = {std::string(text)};
  return common::only_row(send(texts, config_.input_type_query), kService);
}

std::vector<core::Embedding> CohereEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  // No texts means no request at all.
  if (texts.empty()) return {};
  std::vector<core::Embedding> rows = send(texts, config_.input_type_document);
  // Rows are matched to texts by position alone, so the counts must agree: 3 texts need 3 rows.
  common::check_row_count(rows.size(), texts.size(), kService);
  return rows;
}

}  // namespace tarnwick::providers::cohere
