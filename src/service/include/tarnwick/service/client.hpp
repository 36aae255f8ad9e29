// The one client for JSON web services: model providers, embedders,
// rerankers, vector databases, search and media tools, the hosted-service
// loaders and the MCP HTTP transport all send through it.
//
// A Client owns one http::Client (built with the caller's timeout, body cap
// and redirect rule) and the caller's credentials, with the user information
// of its base URL among them. Every failure text it
// makes has those credentials removed (redaction.hpp), however the service
// echoed them, and reads in the service's own words: the caller gives the
// words (Call) and the error each kind of failure becomes (Wording::raise).
//
//   service::Client client(service::ClientOptions{
//       .base_url = config.base_url, .timeout = config.timeout,
//       .credentials = service::Credentials({config.api_key}),
//       .wording = {.raise = service::raise_other}});
//   const core::Json reply = client.post_json(
//       "/v1/things", {service::bearer_authorization(config.api_key)}, body,
//       {.send_lead = "things send: ", .status_lead = "things ", .decode_lead = "things decode: "});
//
// A Client is immutable after construction; any thread may call it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/service/redaction.hpp"

namespace tarnwick::service {

enum class FailureKind {
  kBuild,   // the client could not be built
  kSend,    // the exchange failed before the reply head
  kStatus,  // a status outside 200 to 299
  kDecode,  // a body that broke off, went past the cap or does not read
};

// Throws the caller's error for a failure of `kind` with `text` (already
// redacted). Must throw.
using Raise = void (*)(FailureKind kind, const std::string& text);

// core::Error::provider / core::Error::other with the text.
[[noreturn]] void raise_provider(FailureKind kind, const std::string& text);
[[noreturn]] void raise_other(FailureKind kind, const std::string& text);

// How a status outside 200 to 299 names itself in the text.
enum class StatusForm {
  kCodeAndReason,  // "{lead}500 Internal Server Error: {body}"
  kCode,           // "{lead}500: {body}"
  kNone,           // "{lead}{body}"
};

// The words of one kind of request.
struct Call {
  std::string_view send_lead{};    // before the transport failure: "send: "
  std::string_view status_lead{};  // before the status: "cohere "
  std::string_view decode_lead = "decode: ";
  StatusForm status_form = StatusForm::kCodeAndReason;
  bool is_429_rate_limited = false;  // 429 is core::Error::rate_limited(0) rather than a status failure
  Raise raise = nullptr;  // this call's errors, where they differ from the client's (Wording::raise)
};

// How a client's failures become errors.
struct Wording {
  Raise raise = raise_provider;
  std::string build_lead = "http build: ";  // before the reason a client cannot be built
  std::size_t quoted_body_bytes = http::kQuotedBodyBytes;
  bool is_quote_lossy = false;  // quote bodies as lossy UTF-8 (bytes that are not UTF-8 become U+FFFD)
};

struct ClientOptions {
  // Request paths are appended to it, its trailing slashes removed. Every
  // client names the service's URL here, whether or not it builds its
  // requests from it: the URL's user information ("https://user:password@host")
  // joins the credentials.
  std::string base_url{};
  std::chrono::milliseconds timeout{120'000};  // the whole exchange; zero: none
  // Redirects followed: as each service's contract allows. Credential
  // headers never follow one to another origin (http::Client).
  std::uint32_t max_redirects = 10;
  std::size_t max_body_bytes = 0;  // 0: the http client's default cap
  std::string user_agent{};
  bool is_path_as_is = false;  // send paths exactly as built (encoded segments, signed requests)
  std::shared_ptr<const http::EgressGuard> egress_guard{};  // for URLs a model chose
  Credentials credentials{};
  Wording wording{};
};

// The "Authorization: Bearer {token}" header, marked as a credential.
http::Header bearer_authorization(std::string_view token);

// `base_url` without its trailing slashes.
std::string_view without_trailing_slashes(std::string_view base_url);

bool is_success(int status);

class Client {
 public:
  // Throws the wording's error "{build_lead}{reason}" when the client cannot be built.
  explicit Client(ClientOptions options);

  // The base URL followed by `path`.
  std::string url(std::string_view path) const;

  // Sends `request` and returns the reply, whatever its status. A transport
  // failure raises kSend "{send_lead}{failure}".
  http::Reply exchange(http::Request request, const Call& call) const;
  // exchange, and a status outside 200 to 299 raises kStatus (or
  // rate-limited for 429, as the wording says).
  http::Reply send(http::Request request, const Call& call) const;
  // The head of a streamed reply with send's failures; the body is then
  // read from the stream.
  http::ReplyStream open(http::Request request, const Call& call) const;
  // The head of a streamed reply, whatever its status.
  http::ReplyStream open_any(http::Request request, const Call& call) const;
  // send in two halves, so that one thread can have several requests in flight.
  http::PendingReply start(http::Request request, const Call& call) const;
  http::Reply wait(http::PendingReply pending, const Call& call) const;

  // The rest of a streamed body; a body that breaks off raises kDecode
  // "{decode_lead}{failure}".
  std::string read_all(http::ReplyStream& stream, const Call& call) const;
  // The next piece of a streamed body from `next` (the reader hook: any
  // source of body pieces, such as ReplyStream::next_chunk); nullopt at its
  // end. A body that breaks off raises kDecode "{decode_lead}{failure}"
  // through the call's raise (raise_provider when it has none). Static, as a
  // reader may outlive the client that opened its stream; the transport's
  // text carries no credentials to remove.
  static std::optional<std::string> next_piece(const std::function<std::optional<std::string>()>& next,
                                               const Call& call);
  // The start of a streamed body, for an error text: pieces until at least
  // `min_bytes` arrived or the body ended. Sets `is_broken` when the body
  // broke off first (what arrived is returned).
  static std::string read_start(http::ReplyStream& stream, std::size_t min_bytes, bool& is_broken);

  // GET `url` (a path under the base URL when it starts with "/") and read
  // the reply as JSON; POST a JSON body the same way.
  core::Json get_json(std::string_view url, std::vector<http::Header> headers, const Call& call) const;
  core::Json post_json(std::string_view url, std::vector<http::Header> headers, const core::Json& body,
                       const Call& call) const;

  // The body of a successful reply read by `read` (the reader hook: a typed
  // reader of the JSON text). A body that broke off, and core::JsonError
  // from `read`, raise kDecode "{decode_lead}{problem}". A core::Error of
  // `read` (one that quotes what the service said) keeps its kind and text,
  // credentials redacted: a service may echo them in a 2xx body too.
  template <typename Read>
  decltype(auto) read_with(const http::Reply& reply, const Call& call, Read&& read) const {
    if (reply.body_error) fail(FailureKind::kDecode, std::string(call.decode_lead) + *reply.body_error, call);
    try {
      return read(std::string_view(reply.body));
    } catch (const core::JsonError& failure) {
      fail(FailureKind::kDecode, std::string(call.decode_lead) + failure.what(), call);
    } catch (const core::Error& failure) {
      std::string redacted = redact(std::string(failure.display_text()));
      if (redacted == failure.display_text()) throw;
      throw core::Error(failure.kind(), std::move(redacted));
    }
  }
  core::Json read_json(const http::Reply& reply, const Call& call) const;

  // Raises the status failure of `reply`: "{status_lead}{status}: {quoted body}".
  [[noreturn]] void fail_status(const http::Reply& reply, const Call& call) const;
  [[noreturn]] void fail_status(int status, std::string_view quoted_body, const Call& call) const;
  // Raises `kind` with `text` redacted, as `call` (or the wording) says.
  [[noreturn]] void fail(FailureKind kind, std::string text, const Call& call = {}) const;

  // `body` quoted for an error text (the wording's size), credentials redacted.
  std::string quoted(std::string_view body) const;
  std::string redact(std::string text) const { return options_.credentials.redact(std::move(text)); }

  const Credentials& credentials() const { return options_.credentials; }
  const ClientOptions& options() const { return options_; }
  const http::Client& http_client() const { return client_; }

 private:
  ClientOptions options_;
  http::Client client_;
};

}  // namespace tarnwick::service
