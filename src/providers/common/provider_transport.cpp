/*
 * Sends JSON requests through one service client and fixes the wording of their failures. The
 * overloads that take a JSON value serialise it and pass it to their text counterparts; those
 * build the request with json_post, describe the failure wording with call_of and leave the
 * exchange to the client. A request goes out whole (send), as a stream (open) or in two halves
 * (start, then wait). Only a reply body that cannot be read is worded here, by throw_decode. The
 * client is set up once in the constructor, and the sending methods are const.
 */
#include "tarnwick/providers/common/provider_transport.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::common {
namespace {

http::Request json_post(std::string url, std::vector<http::Header> headers, std::string body) {
  // Looked up before the headers are moved into the request. A caller's own content type is kept,
  // so the request never carries a second one from here.
  if (!http::find_header(headers, "Content-Type")) headers.push_back({"Content-Type", "application/json", false});
  return http::Request{.method = "POST", .url = std::move(url), .headers = std::move(headers), .body = std::move(body)};
}

service::Client provider_client(std::chrono::milliseconds timeout, std::string base_url,
                                std::vector<std::string> secrets) {
  // The credentials handed over here are the ones has_secrets, secrets and redact later read back
  // from the client.
  return service::Client(service::ClientOptions{.base_url = std::move(base_url),
                                                .timeout = timeout,
                                                .credentials = service::Credentials(std::move(secrets)),
                                                .wording = {.raise = service::raise_provider}});
}

// Send, open, start and wait all take their wording from here, so a failure reads the same
// whichever way the request was made.
service::Call call_of(StatusWording wording) {
  return service::Call{.send_lead = "send: ", .status_lead = wording.prefix, .decode_lead = "decode: ",
                       .is_429_rate_limited = wording.is_429_rate_limited};
}

}  // namespace

ProviderTransport::ProviderTransport(std::chrono::milliseconds timeout, std::string base_url,
                                     std::vector<std::string> secrets)
    : client_(provider_client(timeout, std::move(base_url), std::move(secrets))) {}

http::Reply ProviderTransport::post_json(std::string url, std::vector<http::Header> headers, const core::Json& body,
                                         std::string_view status_prefix) const {
  // Only the prefix is given, so is_429_rate_limited keeps its default of true; a caller that
  // needs 429 treated as an ordinary status must use the text overload.
  return post_json_text(std::move(url), std::move(headers), core::to_json_text(body), {status_prefix});
}

http::ReplyStream ProviderTransport::open_json(std::string url, std::vector<http::Header> headers,
                                               const core::Json& body, std::string_view status_prefix) const {
  return open_json_text(std::move(url), std::move(headers), core::to_json_text(body), {status_prefix});
}

http::Reply ProviderTransport::post_json_text(std::string url, std::vector<http::Header> headers, std::string body,
                                              StatusWording wording) const {
  return client_.send(json_post(std::move(url), std::move(headers), std::move(body)), call_of(wording));
}

http::PendingReply ProviderTransport::start_json_text(std::string url, std::vector<http::Header> headers,
                                                      std::string body) const {
  // The default wording is enough here, because the status is judged in wait, which takes the
  // caller's wording.
  return client_.start(json_post(std::move(url), std::move(headers), std::move(body)), call_of({}));
}

http::Reply ProviderTransport::wait(http::PendingReply pending, StatusWording wording) const {
  return client_.wait(std::move(pending), call_of(wording));
}

http::ReplyStream ProviderTransport::open_json_text(std::string url, std::vector<http::Header> headers,
                                                    std::string body, StatusWording wording) const {
  return client_.open(json_post(std::move(url), std::move(headers), std::move(body)), call_of(wording));
}

// Must not return: read_json_with has no return statement after its catch block and relies on this
// throwing.
void ProviderTransport::throw_decode(std::string_view problem) {
  throw core::Error::provider(fmt::format("decode: {}", problem));
}

core::Json ProviderTransport::read_json(const http::Reply& reply) {
  // read_json_with looks at the body error before parsing, so a body cut short is refused even
  // when the part that arrived is valid JSON, such as 12 out of 123.
  return read_json_with(reply, [](std::string_view body) { return core::parse_json(body); });
}

}  // namespace tarnwick::providers::common
