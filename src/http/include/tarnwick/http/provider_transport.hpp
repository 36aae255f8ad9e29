// The frame every model provider sends through: one HTTP client per provider
// object, a JSON body POSTed with the provider's headers, and one mapping of
// HTTP and transport failures to the core error:
//   - the exchange fails before the reply head: "send: {}";
//   - status 429: rate limited, with a retry-after of 0 ms (no header is read);
//   - any other status outside 200 to 299: "{prefix}{code} {reason}: {body}",
//     the body quoted as quote_body does (its first few KiB), empty when it
//     could not be read;
//   - a whole reply body that breaks off, goes past the client's bound
//     (ClientOptions::max_body_bytes) or is not JSON: "decode: {}".
// Streamed replies are read as server-sent events; their failures are the
// provider's to word ("sse: {}", see EventStream).
//
// A ProviderTransport is immutable and shared by every call of its provider,
// from any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/http/client.hpp"

namespace tarnwick::http {

// Called with the model identifier and the complete request body just before
// each request of a chat provider (streamed or not). It can neither change nor
// stop the request; it must be thread-safe, as concurrent calls of one
// provider call it at once.
using OnRequestHook = std::function<void(std::string_view model, const core::Json& body)>;

// The "Authorization: Bearer {key}" header, marked as a credential.
Header bearer_authorization(std::string_view api_key);

class ProviderTransport {
 public:
  // Builds the client with `timeout` as its total timeout (zero: none).
  // Throws core::Error "http build: {}" when the client cannot be built.
  explicit ProviderTransport(std::chrono::milliseconds timeout);

  // POSTs `body` (compact JSON with sorted keys, content type
  // "application/json") to `url` with `headers`, waits for the whole reply and
  // returns it when its status is in 200 to 299. Throws core::Error as the
  // frame maps failures; `status_prefix` goes before the status text.
  Reply post_json(std::string url, std::vector<Header> headers, const core::Json& body,
                  std::string_view status_prefix = {}) const;

  // The same, returning as soon as a successful head has arrived; the body is
  // then read from the stream.
  ReplyStream open_json(std::string url, std::vector<Header> headers, const core::Json& body,
                        std::string_view status_prefix = {}) const;

  // post_json and open_json for a body already written as JSON text (by a
  // provider that writes its request straight from its typed values).
  Reply post_json_text(std::string url, std::vector<Header> headers, std::string body,
                       std::string_view status_prefix = {}) const;
  ReplyStream open_json_text(std::string url, std::vector<Header> headers, std::string body,
                             std::string_view status_prefix = {}) const;

  // The body of a successful whole reply as JSON. Throws core::Error
  // "decode: {}" when the body broke off or is not JSON.
  static core::Json read_json(const Reply& reply);

  // The body of a successful whole reply read by `read` (a typed reader of
  // the JSON text) with the failures of read_json: core::Error "decode: {}"
  // when the body broke off or `read` throws core::JsonError. Other errors of
  // `read` pass through.
  template <typename Read>
  static decltype(auto) read_json_with(const Reply& reply, Read&& read) {
    if (reply.body_error) throw_decode(*reply.body_error);
    try {
      return read(std::string_view(reply.body));
    } catch (const core::JsonError& failure) {
      throw_decode(failure.what());
    }
  }

  const Client& client() const { return client_; }

 private:
  [[noreturn]] static void throw_decode(std::string_view problem);

  Client client_;
};

}  // namespace tarnwick::http
