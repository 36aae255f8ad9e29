/*
 * Turns texts into embedding vectors with one JSON request per call. Queries and documents meet in
 * request, which builds the body and hands it to the shared poster, and they differ in the task
 * they pass and in how they check the rows that come back.
 */
#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/providers/jina/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/list_embeddings.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::providers::jina {
namespace {

constexpr std::string_view kService = "jina embed";

}  // namespace

// transport_ reads config_, not the moved-from parameter. This works because config_ is declared
// first and so is initialised first.
JinaEmbeddings::JinaEmbeddings(JinaEmbeddingsConfig config)
    : config_(std::move(config)), transport_(config_.timeout, config_.base_url, {config_.api_key}) {}

std::vector<core::Embedding> JinaEmbeddings::request(std::span<const std::string> texts,
                                                     const std::optional<std::string>& task) const {
  core::Json body = core::Json::object();
  body["model"] = config_.model;
  body["input"] = core::Json::array();
  // Input stays an array even for a single text.
  for (const std::string& text : texts) body["input"].push_back(text);
  if (task) body["task"] = *task;
  if (config_.output_dimensions) body["dimensions"] = *config_.output_dimensions;
  TARNWICK_DEBUG("tarnwick_providers_jina", "jina embed", {"model", config_.model}, {"n", texts.size()});
  return common::post_embeddings(transport_, config_.base_url, config_.api_key, body, kService);
}

namespace {
std::optional<std::uint64_t> to_u64(const std::optional<std::size_t>& value) {
  return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}
}  // namespace

std::string JinaEmbeddings::cache_identity() const {
  // The key, the timeout and the reported dimensions are left out, so changing them keeps the
  // identity.
  const std::string fields[] = {config_.base_url, config_.model, common::identity_field(config_.task_document), common::identity_field(config_.task_query), common::identity_field(to_u64(config_.output_dimensions))};
  return core::wrapped_identity("jina_embeddings", fields);
}

core::Embedding JinaEmbeddings::do_embed_query(std::string_view text) {
  const std::string texts[] = {std::string(text)};
  return common::only_row(request(texts, config_.task_query), kService);
}

std::vector<core::Embedding> JinaEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  // No texts means no request.
  if (texts.empty()) return {};
  std::vector<core::Embedding> rows = request(texts, config_.task_document);
  // request does not compare the counts, so it is done here.
  common::check_row_count(rows.size(), texts.size(), kService);
  return rows;
}

}  // namespace tarnwick::providers::jina
