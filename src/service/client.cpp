/*
 * Sends HTTP requests for a service and reports failures in that service's own wording. Each Call
 * brings the leading texts for its messages and may bring its own raise hook. The methods send,
 * open and wait turn a status outside 200 to 299 into a failure, while exchange and open_any hand
 * back a reply of any status. Most failures pass through fail, which redacts the text and calls
 * the hook. The JSON methods sit on top of send, and the free json_ functions pick members out of
 * the parsed reply.
 */
#include "tarnwick/service/client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::service {
namespace {

http::Client build_client(const ClientOptions& options) {
  try {
    http::ClientOptions client;
    client.timeout = options.timeout;
    client.max_redirects = options.max_redirects;
    client.user_agent = options.user_agent;
    client.is_path_as_is = options.is_path_as_is;
    client.egress_guard = options.egress_guard;
    // Zero means no choice was made and leaves the HTTP client's own default in place.
    if (options.max_body_bytes != 0) client.max_body_bytes = options.max_body_bytes;
    return http::Client(std::move(client));
  } catch (const std::exception& failure) {
    // No Call exists yet at this point, so the hook from the options is used directly. The options
    // passed in already hold the base URL's credentials, so redact covers them too.
    options.wording.raise(FailureKind::kBuild,
                          options.credentials.redact(fmt::format("{}{}", options.wording.build_lead, failure.what())));
    throw;  // raise never returns
  }
}

http::Request json_request(std::string method, std::string url, std::vector<http::Header> headers, std::string body) {
  // A Content-Type given by the caller wins; the default is added only when there is none.
  if (!http::find_header(headers, "Content-Type")) headers.push_back({"Content-Type", "application/json", false});
  return http::Request{.method = std::move(method), .url = std::move(url), .headers = std::move(headers),
                       .body = std::move(body)};
}

// Raises through `raise`, which must throw.
[[noreturn]] void raise_through(Raise raise, FailureKind kind, const std::string& text) {
  raise(kind, text);
  // Keeps the [[noreturn]] promise should a hook return after all; callers such as exchange have
  // no return statement after a failure.
  throw core::Error::other("service: a raise hook returned");  // unreachable: raise throws
}

// The base URL's user information is a credential of every client: libcurl
// sends it as Basic authorization, and a service may echo that back.
ClientOptions with_base_url_credentials(ClientOptions options) {
  options.credentials.add_url_userinfo(options.base_url);
  return options;
}

}  // namespace

// These two ready-made hooks ignore the kind, so build, send, status and decode failures all
// become the same sort of error.
void raise_provider(FailureKind, const std::string& text) { throw core::Error::provider(text); }
void raise_other(FailureKind, const std::string& text) { throw core::Error::other(text); }

http::Header bearer_authorization(std::string_view token) {
  return http::Header{"Authorization", fmt::format("Bearer {}", token), true};
}

// Strips every trailing slash, so that "base//" joined with "/v1" gives "base/v1". The result is a
// view into the caller's text and must not outlive it.
std::string_view without_trailing_slashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return base_url;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// client_ is built from options_, not from the moved-from argument, so options_ has to be declared
// before client_ in the class.
Client::Client(ClientOptions options)
    : options_(with_base_url_credentials(std::move(options))), client_(build_client(options_)) {}

std::string Client::url(std::string_view path) const {
  return fmt::format("{}{}", without_trailing_slashes(options_.base_url), path);
}

void Client::fail(FailureKind kind, std::string text, const Call& call) const {
  // The call's own hook takes precedence over the one in the options. Redaction happens here, so
  // callers may pass text with raw transport messages in it.
  raise_through(call.raise != nullptr ? call.raise : options_.wording.raise, kind, redact(std::move(text)));
}

std::string Client::quoted(std::string_view body) const {
  if (options_.wording.is_quote_lossy) {
    // The conversion comes before the quoting, so quote works on valid UTF-8 even when the body is
    // not.
    return options_.credentials.quote(text::to_utf8_lossy(body), options_.wording.quoted_body_bytes);
  }
  return options_.credentials.quote(body, options_.wording.quoted_body_bytes);
}

void Client::fail_status(int status, std::string_view quoted_body, const Call& call) const {
  // This error is thrown directly: it bypasses the raise hook and drops the quoted body.
  if (status == 429 && call.is_429_rate_limited) throw core::Error::rate_limited(0);
  switch (call.status_form) {
    case StatusForm::kCodeAndReason:
      // No break is needed after these calls, since fail does not return. With the lead "list: ",
      // status 404 and the body "gone", kCode gives "list: 404: gone" and kNone gives "list:
      // gone".
      fail(FailureKind::kStatus, fmt::format("{}{}: {}", call.status_lead, http::status_text(status), quoted_body), call);
    case StatusForm::kCode:
      fail(FailureKind::kStatus, fmt::format("{}{}: {}", call.status_lead, status, quoted_body), call);
    case StatusForm::kNone:
      break;
  }
  fail(FailureKind::kStatus, fmt::format("{}{}", call.status_lead, quoted_body), call);
}

void Client::fail_status(const http::Reply& reply, const Call& call) const {
  // A body that broke off quotes as empty text; one cut at the cap as what arrived.
  const bool is_quotable = !reply.body_error || reply.is_body_over_limit;
  fail_status(reply.status, is_quotable ? quoted(reply.body) : std::string(), call);
}

http::Reply Client::exchange(http::Request request, const Call& call) const {
  try {
    return client_.send(std::move(request));
  } catch (const http::TransportError& failure) {
    fail(FailureKind::kSend, fmt::format("{}{}", call.send_lead, failure.what()), call);
  }
}

http::Reply Client::send(http::Request request, const Call& call) const {
  http::Reply reply = exchange(std::move(request), call);
  if (!is_success(reply.status)) fail_status(reply, call);
  return reply;
}

http::ReplyStream Client::open_any(http::Request request, const Call& call) const {
  try {
    return client_.open(std::move(request));
  } catch (const http::TransportError& failure) {
    fail(FailureKind::kSend, fmt::format("{}{}", call.send_lead, failure.what()), call);
  }
}

http::ReplyStream Client::open(http::Request request, const Call& call) const {
  std::optional<http::ReplyStream> stream;
  stream.emplace(open_any(std::move(request), call));
  if (!is_success(stream->status())) {
    // fail_status makes the same test, but only after the body has been read; testing here avoids
    // waiting for text that would be dropped.
    if (stream->status() == 429 && call.is_429_rate_limited) throw core::Error::rate_limited(0);
    // Reads no more than the quote needs; a body that broke off quotes as empty.
    bool is_broken = false;
    // The extra byte lets quote see that a body goes past the limit: with a limit of 200, reading
    // stops at 201 bytes or more, or at the end.
    std::string body = read_start(*stream, options_.wording.quoted_body_bytes + 1, is_broken);
    if (is_broken) body.clear();
    fail_status(stream->status(), quoted(body), call);
  }
  return std::move(*stream);
}

std::string Client::read_all(http::ReplyStream& stream, const Call& call) const {
  try {
    return stream.read_all();
  } catch (const http::TransportError& failure) {
    // A failure while reading the body counts as kDecode, whereas one while opening the stream
    // counts as kSend.
    fail(FailureKind::kDecode, fmt::format("{}{}", call.decode_lead, failure.what()), call);
  }
}

std::optional<std::string> Client::next_piece(const std::function<std::optional<std::string>()>& next,
                                              const Call& call) {
  try {
    return next();
  } catch (const http::TransportError& failure) {
    // Uses no client state, so a call without a hook falls back to raise_provider instead of the
    // hook in the options.
    raise_through(call.raise != nullptr ? call.raise : raise_provider, FailureKind::kDecode,
                  fmt::format("{}{}", call.decode_lead, failure.what()));
  }
}

std::string Client::read_start(http::ReplyStream& stream, std::size_t min_bytes, bool& is_broken) {
  std::string bytes;
  is_broken = false;
  try {
    // min_bytes is a threshold, not a cap, because chunks are appended whole: with 201 wanted, two
    // chunks of 150 return 300 bytes. A stream that ends early is not broken; one that fails keeps
    // the bytes read so far and sets is_broken.
    while (bytes.size() < min_bytes) {
      std::optional<std::string> piece = stream.next_chunk();
      if (!piece) break;
      bytes.append(*piece);
    }
  } catch (const http::TransportError&) {
    is_broken = true;
  }
  return bytes;
}

http::PendingReply Client::start(http::Request request, const Call& call) const {
  try {
    // Only a failure to start shows up here; later transport errors and the status are dealt with
    // in wait.
    return client_.start(std::move(request));
  } catch (const http::TransportError& failure) {
    fail(FailureKind::kSend, fmt::format("{}{}", call.send_lead, failure.what()), call);
  }
}

http::Reply Client::wait(http::PendingReply pending, const Call& call) const {
  http::Reply reply;
  try {
    reply = pending.wait();
  } catch (const http::TransportError& failure) {
    fail(FailureKind::kSend, fmt::format("{}{}", call.send_lead, failure.what()), call);
  }
  if (!is_success(reply.status)) fail_status(reply, call);
  return reply;
}

core::Json Client::read_json(const http::Reply& reply, const Call& call) const {
  return read_with(reply, call, [](std::string_view body) { return core::parse_json(body); });
}

core::Json Client::get_json(std::string_view url, std::vector<http::Header> headers, const Call& call) const {
  // A leading slash marks a path to join to the base URL; other text is used as the complete URL.
  http::Request request{.method = "GET", .url = url.starts_with('/') ? this->url(url) : std::string(url),
                        .headers = std::move(headers), .body = {}};
  return read_json(send(std::move(request), call), call);
}

core::Json Client::post_json(std::string_view url, std::vector<http::Header> headers, const core::Json& body,
                             const Call& call) const {
  http::Request request = json_request("POST", url.starts_with('/') ? this->url(url) : std::string(url),
                                       std::move(headers), core::to_json_text(body));
  return read_json(send(std::move(request), call), call);
}

// The lenient reading of the client's replies.
const core::Json* json_member(const core::Json& object, std::string_view key) {
  // A value that is not an object reads like a missing key. The pointer returned refers into
  // `object` and is valid only while that lives unchanged; a member holding JSON null still gives
  // a non-null pointer.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* json_string(const core::Json& object, std::string_view key) {
  const core::Json* value = json_member(object, key);
  // A member of another type reads as absent, so a number is not converted to text.
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const core::Json* json_object(const core::Json& object, std::string_view key) {
  const core::Json* value = json_member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

const core::Json* json_array(const core::Json& object, std::string_view key) {
  const core::Json* value = json_member(object, key);
  // An empty array is still returned; nullptr means the member is missing or is not an array.
  return value != nullptr && value->is_array() ? value : nullptr;
}

}  // namespace tarnwick::service
