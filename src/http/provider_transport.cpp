/*
 * Turns a provider's call into one POST through the shared client and turns what goes wrong into
 * core::Error. The JSON entry points serialise the body and delegate to the text ones, which build
 * the request, send or open it, and check the status before handing anything back. A whole reply
 * can therefore come back successful with a broken body; that surfaces only when it is decoded.
 */
#include "tarnwick/http/provider_transport.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/http/status.hpp"

namespace tarnwick::http {
namespace {

Client build_client(std::chrono::milliseconds timeout) {
  try {
    ClientOptions options;
    options.timeout = timeout;
    return Client(std::move(options));
  } catch (const TransportError& failure) {
    throw core::Error::provider(fmt::format("http build: {}", failure.what()));
  }
}

Request json_post(std::string url, std::vector<Header> headers, std::string body) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  // Appended to whatever the caller passed, with no look for an existing entry, so callers should
  // leave Content-Type out of `headers`.
  request.headers.push_back({"Content-Type", "application/json", false});
  request.body = std::move(body);
  return request;
}

[[noreturn]] void throw_status(int status, std::string_view body, std::string_view status_prefix) {
  // Tested first, so a 429 carries neither the prefix nor the body. Otherwise prefix "API ",
  // status 500 and body "oops" give "API 500 Internal Server Error: oops".
  if (status == 429) throw core::Error::rate_limited(0);
  throw core::Error::provider(fmt::format("{}{}: {}", status_prefix, status_text(status), body));
}

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

Header bearer_authorization(std::string_view api_key) {
  return Header{"Authorization", fmt::format("Bearer {}", api_key), true};
}

ProviderTransport::ProviderTransport(std::chrono::milliseconds timeout) : client_(build_client(timeout)) {}

Reply ProviderTransport::post_json(std::string url, std::vector<Header> headers, const core::Json& body,
                                   std::string_view status_prefix) const {
  return post_json_text(std::move(url), std::move(headers), core::to_json_text(body), status_prefix);
}

ReplyStream ProviderTransport::open_json(std::string url, std::vector<Header> headers, const core::Json& body,
                                         std::string_view status_prefix) const {
  return open_json_text(std::move(url), std::move(headers), core::to_json_text(body), status_prefix);
}

Reply ProviderTransport::post_json_text(std::string url, std::vector<Header> headers, std::string body,
                                        std::string_view status_prefix) const {
  Reply reply;
  try {
    reply = client_.send(json_post(std::move(url), std::move(headers), std::move(body)));
  } catch (const TransportError& failure) {
    throw core::Error::provider(fmt::format("send: {}", failure.what()));
  }
  // Outside the try, so a status failure never gets the "send: " wording.
  if (!is_success(reply.status)) throw_status(reply.status, quoted_body(reply), status_prefix);
  return reply;
}

ReplyStream ProviderTransport::open_json_text(std::string url, std::vector<Header> headers, std::string body,
                                              std::string_view status_prefix) const {
  // Optional so that the stream can be created inside the try and outlive it.
  std::optional<ReplyStream> stream;
  try {
    stream.emplace(client_.open(json_post(std::move(url), std::move(headers), std::move(body))));
  } catch (const TransportError& failure) {
    throw core::Error::provider(fmt::format("send: {}", failure.what()));
  }
  // The quote is read before throw_status runs, for a 429 too; the throw then destroys the stream,
  // which ends the transfer.
  if (!is_success(stream->status())) throw_status(stream->status(), read_quoted_body(*stream), status_prefix);
  return std::move(*stream);
}

void ProviderTransport::throw_decode(std::string_view problem) {
  throw core::Error::provider(fmt::format("decode: {}", problem));
}

core::Json ProviderTransport::read_json(const Reply& reply) {
  // A JsonError from the parser becomes "decode: {}" in read_json_with, which checks body_error
  // before parsing.
  return read_json_with(reply, [](std::string_view body) { return core::parse_json(body); });
}

}  // namespace tarnwick::http
