// The frame every model provider sends through, on the shared web-service
// client (service/client.hpp): one client per provider object, a JSON body POSTed with the provider's headers, and one mapping of
// HTTP and transport failures to the core error:
//   - the exchange fails before the reply head: "send: {}";
//   - status 429: rate limited, with a retry-after of 0 ms (no header is
//     read), unless the status wording says otherwise;
//   - any other status outside 200 to 299: "{prefix}{code} {reason}: {body}",
//     the body quoted as quote_body does (its first few KiB), empty when it
//     could not be read;
//   - a whole reply body that breaks off, goes past the client's bound
//     (ClientOptions::max_body_bytes) or is not JSON: "decode: {}".
// Streamed replies are read as server-sent events; their failures are the
// provider's to word ("sse: {}", see EventStream).
//
// A service may echo the request (its headers, its URL) in an error body, so
// every failure text the frame makes has the client's own credentials (the
// secrets it was built with) replaced by "[redacted]".
//
// A ProviderTransport is immutable and shared by every call of its provider,
// from any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/service/client.hpp"

namespace tarnwick::providers::common {

// Called with the model identifier and the complete request body just before
// each request of a chat provider (streamed or not). It can neither change nor
// stop the request; it must be thread-safe, as concurrent calls of one
// provider call it at once.
using OnRequestHook = std::function<void(std::string_view model, const core::Json& body)>;

using service::bearer_authorization;

// How a status outside 200 to 299 reads: `prefix` goes before the status
// text; 429 is the rate-limited error unless `is_429_rate_limited` is false.
struct StatusWording {
  std::string_view prefix;
  bool is_429_rate_limited = true;
};

class ProviderTransport {
 public:
  // Builds the client with `timeout` as its total timeout (zero: none);
  // `secrets` are the client's credentials, kept out of every failure text
  // (those shorter than 8 bytes are not searched for), and so is the user
  // information of `base_url`, the service's URL as configured. Throws
  // core::Error "http build: {}" when the client cannot be built.
  ProviderTransport(std::chrono::milliseconds timeout, std::string base_url, std::vector<std::string> secrets = {});

  // POSTs `body` (compact JSON with sorted keys, content type
  // "application/json") to `url` with `headers`, waits for the whole reply and
  // returns it when its status is in 200 to 299. Throws core::Error as the
  // frame maps failures; `status_prefix` goes before the status text.
  http::Reply post_json(std::string url, std::vector<http::Header> headers, const core::Json& body,
                        std::string_view status_prefix = {}) const;

  // The same, returning as soon as a successful head has arrived; the body is
  // then read from the stream.
  http::ReplyStream open_json(std::string url, std::vector<http::Header> headers, const core::Json& body,
                              std::string_view status_prefix = {}) const;

  // post_json and open_json for a body already written as JSON text. The
  // content type is added unless `headers` name one.
  http::Reply post_json_text(std::string url, std::vector<http::Header> headers, std::string body,
                             StatusWording wording = {}) const;
  http::ReplyStream open_json_text(std::string url, std::vector<http::Header> headers, std::string body,
                                   StatusWording wording = {}) const;

  // post_json_text in two halves, so that one thread can have several
  // requests in flight: start sends the request (throws "send: {}" when it
  // cannot start), wait takes its reply with the failures of post_json_text.
  http::PendingReply start_json_text(std::string url, std::vector<http::Header> headers, std::string body) const;
  http::Reply wait(http::PendingReply pending, StatusWording wording = {}) const;

  // The body of a successful whole reply as JSON. Throws core::Error
  // "decode: {}" when the body broke off or is not JSON.
  static core::Json read_json(const http::Reply& reply);

  // The body of a successful whole reply read by `read` (a typed reader of
  // the JSON text) with the failures of read_json: core::Error "decode: {}"
  // when the body broke off or `read` throws core::JsonError. Other errors of
  // `read` pass through.
  template <typename Read>
  static decltype(auto) read_json_with(const http::Reply& reply, Read&& read) {
    if (reply.body_error) throw_decode(*reply.body_error);
    try {
      return read(std::string_view(reply.body));
    } catch (const core::JsonError& failure) {
      throw_decode(failure.what());
    }
  }

  // `text` with every secret of this client replaced by "[redacted]".
  std::string redact(std::string text) const { return client_.redact(std::move(text)); }

  // Runs `call`; a provider error it throws is thrown again with the
  // secrets removed from its text.
  template <typename Call>
  decltype(auto) redacting(Call&& call) const {
    try {
      return std::forward<Call>(call)();
    } catch (const core::Error& error) {
      if (!has_secrets() || error.kind() != core::ErrorKind::kProvider) throw;
      throw core::Error::provider(redact(error.text()));
    }
  }

  bool has_secrets() const { return !client_.credentials().empty(); }
  const std::vector<std::string>& secrets() const { return client_.credentials().secrets(); }

 private:
  [[noreturn]] static void throw_decode(std::string_view problem);
  service::Client client_;
};

}  // namespace tarnwick::providers::common
