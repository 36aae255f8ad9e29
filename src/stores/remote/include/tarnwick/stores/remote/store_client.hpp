// StoreClient: the HTTP client of a vector store kept on a server of its
// own (Qdrant, Weaviate), where an API key may be sent with every request.
//
// The key, and the user and password of the URL, go to the configured
// server only: redirects are not followed. Paths are sent as they are, so a
// percent-encoded name stays one segment. A refused call quotes at most
// retrieval::kStoreErrorQuoteBytes of the reply's body, and every failure is
// core::Error::other.
//
// Thread safety: immutable after construction; any thread may call it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/service/client.hpp"

namespace tarnwick::stores::remote {

// How the API key travels: in the header `name`, as `prefix` + key.
struct KeyHeader {
  std::string_view name;
  std::string_view prefix;
};

struct StoreClientOptions {
  std::string_view url;                // the server's base URL, whose userinfo is a credential too
  std::optional<std::string> api_key;  // sent in `key_header` when present
  KeyHeader key_header;
  std::chrono::seconds timeout;        // bounds each whole request; 0 means no bound
};

class StoreClient {
 public:
  // Builds the HTTP client; sends nothing. Throws Other "http build: {}".
  explicit StoreClient(const StoreClientOptions& options);

  // Sends one request to `url`: a JSON "Content-Type" when there is a body,
  // then the key header. A transport failure throws Other "{step}: {}"; any
  // status is returned.
  http::Reply send(std::string_view step, std::string method, std::string url, std::string body) const;

  // Throws the failure of a refused reply, worded by `call`.
  [[noreturn]] void fail_status(const http::Reply& reply, const service::Call& call) const;

  // Reads a successful reply's body with `read`; a body that broke off or
  // does not read (core::JsonError) fails as Other "{step} decode: {}". Any
  // failure's text has the credentials redacted, a reader's own (one that
  // quotes the server's words) included.
  template <class Read>
  auto decode(std::string_view step, const http::Reply& reply, Read&& read) const {
    const std::string lead = fmt::format("{} decode: ", step);
    return client_.read_with(reply, service::Call{.decode_lead = lead}, std::forward<Read>(read));
  }

 private:
  std::optional<http::Header> key_;
  service::Client client_;
};

inline bool is_success(const http::Reply& reply) { return service::is_success(reply.status); }

}  // namespace tarnwick::stores::remote
