/*
 * Turns a model id, a path suffix and a body into the URL and headers of a signed POST. The URL
 * and the signature both take their path from model_path, so they agree on how the model id is
 * encoded. The signature covers the body and the current time, so headers must be made afresh for
 * each request and the body sent byte for byte as it was signed.
 */
#include "signed_request.hpp"


namespace tarnwick::providers::bedrock {

std::string model_path(std::string_view model_id, std::string_view suffix) {
  std::string segment = aws::uri_encode_segment(model_id);
  // An id of ".." becomes "%2E%2E", giving "/model/%2E%2E/invoke"; an id such as "a.b" keeps its
  // dot.
  if (!segment.empty() && segment.find_first_not_of('.') == std::string::npos) {
    std::string encoded;
    for (std::size_t count = 0; count < segment.size(); ++count) encoded.append("%2E");
    segment = std::move(encoded);
  }
  std::string path = "/model/";
  path.append(segment).append("/").append(suffix);
  return path;
}

std::string signed_url(const SigningTarget& target, std::string_view suffix) {
  return target.endpoint.base_url + model_path(target.model_id, suffix);
}

std::vector<http::Header> signed_headers(const SigningTarget& target, std::string_view suffix, std::string_view body) {
  // Services other than S3 sign the path percent-encoded a second time.
  const std::string canonical_path = aws::uri_encode_path(model_path(target.model_id, suffix));
  static constexpr std::string_view kContentType = "application/json";
  // The content type is part of the signature, so the header sent below uses the same constant.
  const aws::SigningHeader extra[] = {{"content-type", kContentType}};
  aws::SignedHeaders signed_headers = aws::sign_request(target.credentials, {.method = "POST",
                                                                            .host = target.endpoint.host,
                                                                            .path = canonical_path,
                                                                            .query = "",
                                                                            .body = body,
                                                                            .headers = extra,
                                                                            .region = target.region,
                                                                            .service = "bedrock",
                                                                            .time = std::chrono::system_clock::now()});
  std::vector<http::Header> headers;
  headers.reserve(5);
  headers.push_back({"content-type", std::string(kContentType), false});
  headers.push_back({"authorization", std::move(signed_headers.authorization), true});
  headers.push_back({"x-amz-date", std::move(signed_headers.amz_date), false});
  headers.push_back({"x-amz-content-sha256", std::move(signed_headers.content_sha256), false});
  // Present only with temporary credentials, whose session token must accompany the request.
  if (signed_headers.security_token) {
    headers.push_back({"x-amz-security-token", std::move(*signed_headers.security_token), true});
  }
  return headers;
}

std::vector<std::string> secrets_of(const aws::AwsCredentials& credentials) {
  // The access key id is listed along with the secret key, so both are removed from error texts.
  std::vector<std::string> secrets{credentials.access_key_id, credentials.secret_access_key};
  if (credentials.session_token) secrets.push_back(*credentials.session_token);
  return secrets;
}

}  // namespace tarnwick::providers::bedrock
