/*
 * Sends a batch of texts as one JSON POST and reads the vectors from the reply. Queries and
 * documents share send, a query being a batch of one. send itself does not compare the number of
 * rows with the number of texts; that is left to its two callers.
 */
#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/providers/openai/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/list_embeddings.hpp"
#include "wire.hpp"

namespace tarnwick::providers::openai {

namespace {

using core::Json;

constexpr std::string_view kService = "embeddings";

}  // namespace

// transport_ is built from config_ because the parameter has already been moved from. This needs
// config_ to stay declared before transport_.
OpenAIEmbeddings::OpenAIEmbeddings(OpenAIEmbeddingsConfig config)
    : config_(std::move(config)), transport_(config_.timeout, config_.base_url, {config_.api_key}) {}

std::vector<core::Embedding> OpenAIEmbeddings::send(std::span<const std::string> texts) const {
  Json body = Json::object();
  body["model"] = config_.model;
  body["input"] = Json::array();
  for (const std::string& text : texts) body["input"].push_back(text);
  // The test is for presence, so a set value of 0 is sent too. The separate `dimensions` setting
  // never reaches the request.
  if (config_.override_dimensions) body["dimensions"] = *config_.override_dimensions;
  const http::Reply reply = transport_.post_json(endpoint(config_.base_url, "/embeddings"),
                                                 {common::bearer_authorization(config_.api_key)}, body, "embeddings ");
  return parse_reply(common::ProviderTransport::read_json(reply));
}

std::vector<core::Embedding> OpenAIEmbeddings::parse_reply(const Json& reply) {
  return common::read_embedding_rows(reply, kService);
}

namespace {
// An unset value stays unset and does not become 0.
std::optional<std::uint64_t> to_u64(const std::optional<std::size_t>& value) {
  return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}
}  // namespace

// The key, the timeout and the reported dimensions are left out, so clients that differ only in
// those share an identity.
std::string OpenAIEmbeddings::cache_identity() const {
  const std::string fields[] = {config_.base_url, config_.model, common::identity_field(to_u64(config_.override_dimensions))};
  return core::wrapped_identity("openai_embeddings", fields);
}

core::Embedding OpenAIEmbeddings::do_embed_query(std::string_view text) {
  const std::string texts[] = {std::string(text)};
  return common::only_row(send(texts), kService);
}

std::vector<core::Embedding> OpenAIEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  // An empty batch is answered without a request.
  if (texts.empty()) return {};
  std::vector<core::Embedding> rows = send(texts);
  common::check_row_count(rows.size(), texts.size(), kService);
  return rows;
}

}  // namespace tarnwick::providers::openai
