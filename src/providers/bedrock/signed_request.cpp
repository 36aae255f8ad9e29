#include "signed_request.hpp"

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/http/status.hpp"

namespace tarnwick::providers::bedrock {

std::string model_path(std::string_view model_id, std::string_view suffix) {
  std::string segment = aws::uri_encode_segment(model_id);
  if (!segment.empty() && segment.find_first_not_of('.') == std::string::npos) {
    std::string encoded;
    for (std::size_t count = 0; count < segment.size(); ++count) encoded.append("%2E");
    segment = std::move(encoded);
  }
  std::string path = "/model/";
  path.append(segment).append("/").append(suffix);
  return path;
}

http::Request signed_post(const SigningTarget& target, std::string_view suffix, const core::Json& body) {
  const std::string path = model_path(target.model_id, suffix);
  // Services other than S3 sign the path percent-encoded a second time.
  const std::string canonical_path = aws::uri_encode_path(path);
  http::Request request;
  request.method = "POST";
  request.url = target.endpoint.base_url + path;
  request.body = core::to_json_text(body);
  static constexpr std::string_view kContentType = "application/json";
  const aws::SigningHeader extra[] = {{"content-type", kContentType}};
  aws::SignedHeaders signed_headers = aws::sign_request(target.credentials, {.method = "POST",
                                                                            .host = target.endpoint.host,
                                                                            .path = canonical_path,
                                                                            .query = "",
                                                                            .body = request.body,
                                                                            .headers = extra,
                                                                            .region = target.region,
                                                                            .service = "bedrock",
                                                                            .time = std::chrono::system_clock::now()});
  request.headers.push_back({"content-type", std::string(kContentType), false});
  request.headers.push_back({"authorization", std::move(signed_headers.authorization), true});
  request.headers.push_back({"x-amz-date", std::move(signed_headers.amz_date), false});
  request.headers.push_back({"x-amz-content-sha256", std::move(signed_headers.content_sha256), false});
  if (signed_headers.security_token) {
    request.headers.push_back({"x-amz-security-token", std::move(*signed_headers.security_token), true});
  }
  return request;
}

http::Reply send_or_fail(const http::Client& client, http::Request request) {
  try {
    return client.send(std::move(request));
  } catch (const http::TransportError& failure) {
    throw core::Error::provider(fmt::format("send: {}", failure.what()));
  }
}

http::ReplyStream open_or_fail(const http::Client& client, http::Request request) {
  try {
    return client.open(std::move(request));
  } catch (const http::TransportError& failure) {
    throw core::Error::provider(fmt::format("send: {}", failure.what()));
  }
}

http::Reply wait_or_fail(http::PendingReply pending) {
  try {
    return pending.wait();
  } catch (const http::TransportError& failure) {
    throw core::Error::provider(fmt::format("send: {}", failure.what()));
  }
}

bool is_success(int status) { return status >= 200 && status <= 299; }

void fail_status(int status, std::string_view body, std::string_view prefix, bool is_429_rate_limited) {
  if (status == 429 && is_429_rate_limited) throw core::Error::rate_limited(0);
  throw core::Error::provider(fmt::format("{}{}: {}", prefix, http::status_text(status), body));
}

std::string error_body(const http::Reply& reply) { return http::quoted_body(reply); }

std::string error_body(http::ReplyStream& reply) { return http::read_quoted_body(reply); }

}  // namespace tarnwick::providers::bedrock
