// The clients of the hosted reranking services: Cohere, Jina and Voyage.
//
// A call sends the query and the texts of the candidates in one POST and
// returns the candidates the service ranked, in the service's order, each
// with the service's relevance score in place of any score it had; ids and
// metadata never leave the process. The clients rank nothing themselves,
// retry nothing and keep nothing between calls.
//
// The three differ only in their wire details (path, the key of the result
// count, the key of the hit list, Voyage's "truncation") and in the words
// that lead their error texts. Every failure is core::Error Other, led by the
// service ("cohere send: {}", "jina rerank 503 Service Unavailable: {body}",
// "voyage decode: {}"), except status 429, which is RateLimited with 0 ms.
//
// A reranker is immutable after construction and serves any number of
// concurrent calls from any thread; they share its connection pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/reranker.hpp"
#include "tarnwick/service/client.hpp"

namespace tarnwick::rerankers {

// Settings of every client; nothing here is checked before the first call.
struct HttpRerankerConfig {
  std::string api_key;   // sent as the bearer token
  std::string base_url;  // trailing slashes are ignored
  std::string model;     // sent unchanged
  // The whole exchange, from the request until the reply body has been read.
  std::chrono::milliseconds timeout{60'000};
};
using CohereRerankerConfig = HttpRerankerConfig;
using JinaRerankerConfig = HttpRerankerConfig;
struct VoyageRerankerConfig : HttpRerankerConfig {
  bool truncation = true;  // sent as "truncation", true or false
};

namespace detail {
struct RerankService;
}  // namespace detail

class HttpReranker : public core::Reranker {
 public:
  const HttpRerankerConfig& config() const { return config_; }

 protected:
  // Builds the HTTP client. Throws core::Error Other "http build: {}".
  HttpReranker(const detail::RerankService& service, HttpRerankerConfig config, std::optional<bool> truncation);

 private:
  // An empty `docs` returns at once without a request. Otherwise one POST;
  // the ranked documents in reply order, not sorted and not cut to `top_k`.
  // A reply that names a document outside `docs`, or one document twice, is
  // a decoding failure. Throws core::Error.
  std::vector<core::Document> do_rerank(std::string_view query, std::vector<core::Document> docs,
                                        std::size_t top_k) override;
  std::string request_body(std::string_view query, const std::vector<core::Document>& docs, std::size_t top_k) const;

  const detail::RerankService* service_;
  HttpRerankerConfig config_;
  std::optional<bool> truncation_;  // Voyage's; absent for the others
  service::Client client_;
};

// POST {base_url}/v2/rerank; "top_n"; hits under "results".
class CohereReranker final : public HttpReranker {
 public:
  explicit CohereReranker(CohereRerankerConfig config);
};

// POST {base_url}/rerank; "top_n"; hits under "results".
class JinaReranker final : public HttpReranker {
 public:
  explicit JinaReranker(JinaRerankerConfig config);
};

// POST {base_url}/rerank; "top_k" and "truncation"; hits under "data".
class VoyageReranker final : public HttpReranker {
 public:
  explicit VoyageReranker(VoyageRerankerConfig config);
};

}  // namespace tarnwick::rerankers
