/*
 * Wraps the general service client with the settings a vector store needs: no redirects, paths
 * kept as given, and an optional key header. The constructor prepares the client and the header
 * once, and `send` adds a copy of that header to each request. `fail_status` hands refused replies
 * on to the wrapped client.
 */
#include "tarnwick/stores/remote/store_client.hpp"

#include "tarnwick/retrieval/remote_wire.hpp"

namespace tarnwick::stores::remote {
namespace {

service::Client build_client(const StoreClientOptions& options) {
  service::Credentials credentials;
  // Registers the key as a credential, which is how failure texts come to have it redacted.
  if (options.api_key) credentials.add(*options.api_key);
  return service::Client(service::ClientOptions{
      .base_url = std::string(options.url),
      .timeout = options.timeout,
      .max_redirects = 0,     // the key goes to the configured server only
      .is_path_as_is = true,  // an encoded name stays one segment
      .credentials = std::move(credentials),
      .wording = {.raise = service::raise_other, .quoted_body_bytes = retrieval::kStoreErrorQuoteBytes}});
}

}  // namespace

StoreClient::StoreClient(const StoreClientOptions& options) : client_(build_client(options)) {
  if (options.api_key) {
    key_ = http::Header{std::string(options.key_header.name),
                        fmt::format("{}{}", options.key_header.prefix, *options.api_key), true};
  }
}

http::Reply StoreClient::send(std::string_view step, std::string method, std::string url, std::string body) const {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Looks at the body before it is moved into the request below; an empty one, as with GET, gets
  // no content type.
  if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  if (key_) request.headers.push_back(*key_);
  request.body = std::move(body);
  const std::string send_lead = fmt::format("{}: ", step);
  return client_.exchange(std::move(request), service::Call{.send_lead = send_lead});
}

void StoreClient::fail_status(const http::Reply& reply, const service::Call& call) const {
  client_.fail_status(reply, call);
}

}  // namespace tarnwick::stores::remote
