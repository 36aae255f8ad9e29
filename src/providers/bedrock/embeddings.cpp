/*
 * Fetches embeddings from Bedrock's InvokeModel operation in two body formats, Titan and Cohere.
 * The format set in the configuration decides the route: Cohere takes a list of texts in one
 * request, while Titan takes one text per request, so documents are sent through a window of
 * concurrent requests. Both routes go through start(), which signs and sends, and reply_json(),
 * which waits and parses. Vectors are returned in the order of the input texts.
 */
#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/providers/bedrock/embeddings.hpp"

#include <algorithm>
#include <deque>

#include <nlohmann/json.hpp>

#include "signed_request.hpp"
#include "wire.hpp"

namespace tarnwick::providers::bedrock {

namespace {

using core::Json;

constexpr std::string_view kStatusPrefix = "bedrock embed ";
constexpr std::string_view kCohereService = "cohere bedrock embed";

}  // namespace

// endpoint_ is derived from config_ and transport_ from both, so the class must declare the three
// members in this order.
BedrockEmbeddings::BedrockEmbeddings(BedrockEmbeddingsConfig config)
    : config_(std::move(config)),
      endpoint_(resolve_endpoint(config_.endpoint_override, config_.region)),
      transport_(config_.timeout, endpoint_.base_url, secrets_of(config_.credentials)) {}

// The body is turned into text once, and that same text is signed and then sent, since a signature
// holds for exact bytes. Signing has to come before the text is moved into the transport.
http::PendingReply BedrockEmbeddings::start(const Json& body) const {
  const SigningTarget target{config_.credentials, config_.region, endpoint_, config_.model_id};
  std::string text = core::to_json_text(body);
  std::vector<http::Header> headers = signed_headers(target, "invoke", text);
  return transport_.start_json_text(signed_url(target, "invoke"), std::move(headers), std::move(text));
}

Json BedrockEmbeddings::reply_json(http::PendingReply pending) const {
  return common::ProviderTransport::read_json(transport_.wait(std::move(pending), {kStatusPrefix}));
}

// Both steps run inside one redacting call, so a failure to send and a failure to read are covered
// alike.
Json BedrockEmbeddings::send(const Json& body) const {
  return transport_.redacting([&] { return reply_json(start(body)); });
}

Json BedrockEmbeddings::titan_body(std::string_view text) const {
  return {{"dimensions", config_.dimensions}, {"inputText", text}, {"normalize", config_.normalize}};
}

core::Embedding BedrockEmbeddings::parse_titan_reply(const Json& reply) {
  const Json* embedding = json_member(reply, "embedding");
  if (embedding == nullptr || !embedding->is_array()) throw core::Error::provider("titan embed: missing `embedding`");
  return common::embedding_row(*embedding, "titan embed");
}

// Accepts two shapes, "embeddings" as the array of rows itself or as an object with the rows under
// "float". An empty array is not an error here; do_embed_documents() compares the row count with
// the texts.
std::vector<core::Embedding> BedrockEmbeddings::parse_cohere_reply(const Json& reply) {
  const Json* embeddings = json_member(reply, "embeddings");
  const Json* rows = nullptr;
  if (embeddings != nullptr && embeddings->is_array()) {
    rows = embeddings;
  } else if (const Json* floats = embeddings != nullptr ? json_member(*embeddings, "float") : nullptr;
             floats != nullptr && floats->is_array()) {
    rows = floats;
  }
  if (rows == nullptr) throw core::Error::provider("cohere bedrock embed: missing `embeddings`");
  std::vector<core::Embedding> vectors;
  vectors.reserve(rows->size());
  for (const Json& row : *rows) {
    if (!row.is_array()) throw core::Error::provider("cohere bedrock embed: row not array");
    vectors.push_back(common::embedding_row(row, kCohereService));
  }
  return vectors;
}

core::Embedding BedrockEmbeddings::titan_embed(std::string_view text) const {
  return parse_titan_reply(send(titan_body(text)));
}

// `input_type` carries the configured word for documents or for queries, which is the only
// difference between the two uses of this request.
std::vector<core::Embedding> BedrockEmbeddings::cohere_embed(std::span<const std::string> texts,
                                                             std::string_view input_type) const {
  Json body = {{"embedding_types", Json::array({"float"})}, {"input_type", input_type}, {"texts", Json::array()}};
  for (const std::string& text : texts) body["texts"].push_back(text);
  return parse_cohere_reply(send(body));
}

// Lists the settings that decide which vectors come back; credentials, timeout and concurrency are
// left out because they do not. A new setting that alters the vectors must be added here, or two
// different configurations would share one identity.
std::string BedrockEmbeddings::cache_identity() const {
  const std::string fields[] = {config_.region, common::identity_field(config_.endpoint_override), config_.model_id, std::to_string(static_cast<int>(config_.format)), config_.cohere_input_type_document, config_.cohere_input_type_query, std::to_string(config_.dimensions), config_.normalize ? "normalize" : "raw"};
  return core::wrapped_identity("bedrock_embeddings", fields);
}

core::Embedding BedrockEmbeddings::do_embed_query(std::string_view text) {
  if (config_.format == BedrockEmbeddingFormat::kTitan) return titan_embed(text);
  const std::string texts[] = {std::string(text)};
  // One text was sent, so the reply is reduced to its one row.
  return common::only_row(cohere_embed(texts, config_.cohere_input_type_query), kCohereService);
}

std::vector<core::Embedding> BedrockEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  if (texts.empty()) return {};
  if (config_.format == BedrockEmbeddingFormat::kCohere) {
    std::vector<core::Embedding> rows = cohere_embed(texts, config_.cohere_input_type_document);
    // Rows are matched to texts by position alone, so the counts have to agree before the rows are
    // returned.
    common::check_row_count(rows.size(), texts.size(), kCohereService);
    return rows;
  }

  // A window of started requests, taken in input order: a request that ends
  // early keeps its place until those before it are taken, so at most
  // `window` texts are ever started and not yet taken.
  const std::size_t window = std::max<std::size_t>(config_.max_concurrency, 1);
  // The window is at least 1, as a concurrency of 0 would start nothing and return no vectors.
  // With a window of 2 and texts A, B, C: A and B start, taking A starts C, then B and C are
  // taken.
  std::deque<http::PendingReply> in_flight;
  std::vector<core::Embedding> vectors;
  vectors.reserve(texts.size());
  // A failure does not end the run: later texts are still sent and awaited. Replies are taken in
  // input order, so the error thrown at the end belongs to the earliest failed text, even if a
  // later one failed sooner.
  std::optional<core::Error> first_failure;
  std::size_t next_start = 0;
  const auto start_next = [&] {
    // Only the URL and headers are checked before sending, and they are the
    // same for every text: a refusal comes with the first request.
    in_flight.push_back(transport_.redacting([&] { return start(titan_body(texts[next_start])); }));
    ++next_start;
  };
  while (next_start < texts.size() && in_flight.size() < window) start_next();
  while (!in_flight.empty()) {
    http::PendingReply pending = std::move(in_flight.front());
    in_flight.pop_front();
    try {
      core::Embedding vector = transport_.redacting([&] { return parse_titan_reply(reply_json(std::move(pending))); });
      // Appending in the order of taking keeps vectors[i] paired with texts[i]. After a failure
      // the result will not be returned, so further vectors are dropped.
      if (!first_failure) vectors.push_back(std::move(vector));
    } catch (const core::Error& failure) {
      if (!first_failure) first_failure = failure;
    }
    // Runs after the front request has been taken, which keeps the number in flight within the
    // window.
    if (next_start < texts.size()) start_next();
  }
  if (first_failure) throw *first_failure;
  return vectors;
}

}  // namespace tarnwick::providers::bedrock
