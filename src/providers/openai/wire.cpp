/*
 * Converts between core values and the strings and headers of the OpenAI protocol, keeping no
 * state between calls. request_headers and secrets cover the same two credentials and must change
 * together, or a credential added to the headers would be missing from the list to keep out of
 * error texts.
 */
#include "wire.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick::providers::openai {

// Matching is exact and case-sensitive, so "Stop" gives kOther.
core::FinishReason finish_reason_from(std::string_view reason) noexcept {
  if (reason == "stop") return core::FinishReason::kStop;
  if (reason == "length") return core::FinishReason::kLength;
  if (reason == "tool_calls" || reason == "function_call") return core::FinishReason::kToolCalls;
  if (reason == "content_filter") return core::FinishReason::kContentFilter;
  return core::FinishReason::kOther;
}

std::string image_url(const core::ImageSource& source) {
  if (const auto* url = std::get_if<core::ImageSource::Url>(&source.value)) return url->url;
  // The data is expected to be base64 already, as nothing is encoded here: "image/png" with "AAAA"
  // gives "data:image/png;base64,AAAA".
  const auto& inline_data = std::get<core::ImageSource::Base64>(source.value);
  return "data:" + inline_data.media_type + ";base64," + inline_data.data;
}

std::vector<http::Header> request_headers(std::string_view api_key, const std::optional<std::string>& organization) {
  std::vector<http::Header> headers{common::bearer_authorization(api_key)};
  // The organization names the account being billed: it goes where the key
  // goes, and no further.
  if (organization) headers.push_back({"OpenAI-Organization", *organization, true});
  return headers;
}

std::vector<std::string> secrets(const std::string& api_key, const std::optional<std::string>& organization) {
  std::vector<std::string> secrets{api_key};
  if (organization) secrets.push_back(*organization);
  return secrets;
}

std::string endpoint(std::string_view base_url, std::string_view path) {
  std::string url;
  url.reserve(base_url.size() + path.size());
  url.append(base_url);
  url.append(path);
  return url;
}

}  // namespace tarnwick::providers::openai
