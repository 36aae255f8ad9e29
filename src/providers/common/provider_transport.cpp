#include "tarnwick/providers/common/provider_transport.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/http/status.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::common {
namespace {

using http::Header;

http::Client build_client(std::chrono::milliseconds timeout) {
  try {
    http::ClientOptions options;
    options.timeout = timeout;
    return http::Client(std::move(options));
  } catch (const http::TransportError& failure) {
    throw core::Error::provider(fmt::format("http build: {}", failure.what()));
  }
}

bool names_content_type(const std::vector<Header>& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const Header& header) {
    return header.name.size() == 12 && std::equal(header.name.begin(), header.name.end(), "content-type",
                                                  [](char left, char right) {
                                                    return (left >= 'A' && left <= 'Z' ? left + 32 : left) == right;
                                                  });
  });
}

http::Request json_post(std::string url, std::vector<Header> headers, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  if (!names_content_type(request.headers)) request.headers.push_back({"Content-Type", "application/json", false});
  request.body = std::move(body);
  return request;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

std::vector<std::string> searchable(std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& secret) { return secret.size() < kShortestRedactedSecret; });
  return secrets;
}

}  // namespace

Header bearer_authorization(std::string_view api_key) {
  return Header{"Authorization", fmt::format("Bearer {}", api_key), true};
}

ProviderTransport::ProviderTransport(std::chrono::milliseconds timeout, std::vector<std::string> secrets)
    : client_(build_client(timeout)), secrets_(searchable(std::move(secrets))) {}

std::string ProviderTransport::redact(std::string text) const { return redact_all(std::move(text), secrets_); }

void ProviderTransport::throw_status(int status, std::string_view body, StatusWording wording) const {
  if (status == 429 && wording.is_429_rate_limited) throw core::Error::rate_limited(0);
  throw core::Error::provider(redact(fmt::format("{}{}: {}", wording.prefix, http::status_text(status), body)));
}

void ProviderTransport::throw_send(const http::TransportError& failure) const {
  throw core::Error::provider(redact(fmt::format("send: {}", failure.what())));
}

http::Reply ProviderTransport::post_json(std::string url, std::vector<Header> headers, const core::Json& body,
                                         std::string_view status_prefix) const {
  return post_json_text(std::move(url), std::move(headers), core::to_json_text(body), {status_prefix});
}

http::ReplyStream ProviderTransport::open_json(std::string url, std::vector<Header> headers, const core::Json& body,
                                               std::string_view status_prefix) const {
  return open_json_text(std::move(url), std::move(headers), core::to_json_text(body), {status_prefix});
}

http::Reply ProviderTransport::post_json_text(std::string url, std::vector<Header> headers, std::string body,
                                              StatusWording wording) const {
  http::Reply reply;
  try {
    reply = client_.send(json_post(std::move(url), std::move(headers), std::move(body)));
  } catch (const http::TransportError& failure) {
    throw_send(failure);
  }
  if (!is_success(reply.status)) throw_status(reply.status, http::quoted_body(reply), wording);
  return reply;
}

http::PendingReply ProviderTransport::start_json_text(std::string url, std::vector<Header> headers,
                                                      std::string body) const {
  try {
    return client_.start(json_post(std::move(url), std::move(headers), std::move(body)));
  } catch (const http::TransportError& failure) {
    throw_send(failure);
  }
}

http::Reply ProviderTransport::wait(http::PendingReply pending, StatusWording wording) const {
  http::Reply reply;
  try {
    reply = pending.wait();
  } catch (const http::TransportError& failure) {
    throw_send(failure);
  }
  if (!is_success(reply.status)) throw_status(reply.status, http::quoted_body(reply), wording);
  return reply;
}

http::ReplyStream ProviderTransport::open_json_text(std::string url, std::vector<Header> headers, std::string body,
                                                    StatusWording wording) const {
  std::optional<http::ReplyStream> stream;
  try {
    stream.emplace(client_.open(json_post(std::move(url), std::move(headers), std::move(body))));
  } catch (const http::TransportError& failure) {
    throw_send(failure);
  }
  if (!is_success(stream->status())) throw_status(stream->status(), http::read_quoted_body(*stream), wording);
  return std::move(*stream);
}

void ProviderTransport::throw_decode(std::string_view problem) {
  throw core::Error::provider(fmt::format("decode: {}", problem));
}

core::Json ProviderTransport::read_json(const http::Reply& reply) {
  return read_json_with(reply, [](std::string_view body) { return core::parse_json(body); });
}

}  // namespace tarnwick::providers::common
