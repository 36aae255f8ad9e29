#include "tarnwick/rerankers/http_rerankers.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/rerankers/rerank_reply.hpp"

namespace tarnwick::rerankers {
namespace detail {

// What sets one service apart; each is a constant with static storage.
struct RerankService {
  std::string_view name;         // leads the send and decode failures
  std::string_view status_lead;  // leads a status failure
  std::string_view path;         // appended to the base URL
  std::string_view count_key;    // carries min(documents, top_k)
  std::string_view hits_key;     // holds the hit list of the reply
};

}  // namespace detail
namespace {

constexpr detail::RerankService kCohere{"cohere", "cohere", "/v2/rerank", "top_n", "results"};
constexpr detail::RerankService kJina{"jina", "jina rerank", "/rerank", "top_n", "results"};
constexpr detail::RerankService kVoyage{"voyage", "voyage rerank", "/rerank", "top_k", "data"};

// What the reader's own words would tell: the reply is the service's, not ours.
constexpr std::string_view kUndecodable = "error decoding response body";

service::Client build_client(const HttpRerankerConfig& config) {
  return service::Client(service::ClientOptions{
      .base_url = config.base_url,
      .timeout = config.timeout,
      .credentials = service::Credentials({config.api_key}),
      .wording = {.raise = service::raise_other, .is_quote_lossy = true}});
}

}  // namespace

HttpReranker::HttpReranker(const detail::RerankService& service, HttpRerankerConfig config,
                           std::optional<bool> truncation)
    : service_(&service),
      config_(std::move(config)),
      truncation_(truncation),
      client_(build_client(config_)) {}

// Written by hand rather than through a JSON value so that each document
// text is copied once, straight into the body; the keys go in byte order.
std::string HttpReranker::request_body(std::string_view query, const std::vector<core::Document>& docs,
                                       std::size_t top_k) const {
  std::size_t size = query.size() + config_.model.size() + 128;
  for (const core::Document& doc : docs) size += doc.content.size() + 3;
  std::string body;
  body.reserve(size);
  body.append(R"({"documents":[)");
  for (std::size_t doc_idx = 0; doc_idx < docs.size(); ++doc_idx) {
    if (doc_idx != 0) body.push_back(',');
    core::write_json_string(body, docs[doc_idx].content);
  }
  body.append(R"(],"model":)");
  core::write_json_string(body, config_.model);
  body.append(R"(,"query":)");
  core::write_json_string(body, query);
  body.append(R"(,"return_documents":false,")");
  body.append(service_->count_key);
  body.append(R"(":)");
  core::write_json_unsigned(body, std::min(docs.size(), top_k));
  if (truncation_) body.append(*truncation_ ? R"(,"truncation":true)" : R"(,"truncation":false)");
  body.push_back('}');
  return body;
}

std::vector<core::Document> HttpReranker::do_rerank(std::string_view query, std::vector<core::Document> docs,
                                                    std::size_t top_k) {
  if (docs.empty()) return {};
  const std::string send_lead = fmt::format("{} send: ", service_->name);
  const std::string status_lead = fmt::format("{} ", service_->status_lead);
  const std::string decode_lead = fmt::format("{} decode: ", service_->name);
  const service::Call call{.send_lead = send_lead, .status_lead = status_lead, .decode_lead = decode_lead,
                           .is_429_rate_limited = true};
  http::Request request{.method = "POST",
                        .url = client_.url(service_->path),
                        .headers = {service::bearer_authorization(config_.api_key),
                                    {"Accept", "application/json", false},
                                    {"Content-Type", "application/json", false}},
                        .body = request_body(query, docs, top_k)};
  const http::Reply reply = client_.send(std::move(request), call);
  // The reader's own words would not tell that the reply is the service's.
  const std::vector<RerankHit> hits = client_.read_with(reply, call, [&](std::string_view body) {
    try {
      return read_rerank_hits(body, service_->hits_key);
    } catch (const core::JsonError&) {
      throw core::JsonError(std::string(kUndecodable));
    }
  });
  return ranked_documents(std::move(docs), hits, service_->name);
}

CohereReranker::CohereReranker(CohereRerankerConfig config) : HttpReranker(kCohere, std::move(config), std::nullopt) {}

JinaReranker::JinaReranker(JinaRerankerConfig config) : HttpReranker(kJina, std::move(config), std::nullopt) {}

VoyageReranker::VoyageReranker(VoyageRerankerConfig config)
    : HttpReranker(kVoyage, static_cast<HttpRerankerConfig&&>(config), config.truncation) {}

}  // namespace tarnwick::rerankers
