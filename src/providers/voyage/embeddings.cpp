/*
 * Embeds texts through the Voyage service, with separate settings for queries and documents. Both
 * entry points go through request, each passing its own configured input type. request builds the
 * body and leaves the exchange and the reading of the reply to common::post_embeddings.
 */
#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/providers/voyage/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/list_embeddings.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::providers::voyage {
namespace {

constexpr std::string_view kService = "voyage embed";

}  // namespace

// The transport reads config_, not the moved-from parameter, so config_ must be initialised first.
VoyageEmbeddings::VoyageEmbeddings(VoyageEmbeddingsConfig config)
    : config_(std::move(config)), transport_(config_.timeout, config_.base_url, {config_.api_key}) {}

std::vector<core::Embedding> VoyageEmbeddings::request(std::span<const std::string> texts,
                                                       const std::optional<std::string>& input_type) const {
  core::Json body = core::Json::object();
  body["model"] = config_.model;
  body["input"] = core::Json::array();
  for (const std::string& text : texts) body["input"].push_back(text);
  // An unset input type is left out of the body altogether.
  if (input_type) body["input_type"] = *input_type;
  TARNWICK_DEBUG("tarnwick_providers_voyage", "voyage embed", {"model", config_.model}, {"n", texts.size()});
  return common::post_embeddings(transport_, config_.base_url, config_.api_key, body, kService);
}

// Both input types take part, so changing either one changes the identity for queries and
// documents alike.
std::string VoyageEmbeddings::cache_identity() const {
  const std::string fields[] = {config_.base_url, config_.model, common::identity_field(config_.input_type_document), common::identity_field(config_.input_type_query)};
  return core::wrapped_identity("voyage_embeddings", fields);
}

core::Embedding VoyageEmbeddings::do_embed_query(std::string_view text) {
  // request takes a span of strings, so the view is copied into an array that outlives the call.
  const std::string texts[] = {std::string(text)};
  return common::only_row(request(texts, config_.input_type_query), kService);
}

std::vector<core::Embedding> VoyageEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  // No texts means no request.
  if (texts.empty()) return {};
  std::vector<core::Embedding> rows = request(texts, config_.input_type_document);
  common::check_row_count(rows.size(), texts.size(), kService);
  return rows;
}

}  // namespace tarnwick::providers::voyage
