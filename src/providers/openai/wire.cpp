#include "wire.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace tarnwick::providers::openai {

core::FinishReason finish_reason_from(std::string_view reason) noexcept {
  if (reason == "stop") return core::FinishReason::kStop;
  if (reason == "length") return core::FinishReason::kLength;
  if (reason == "tool_calls" || reason == "function_call") return core::FinishReason::kToolCalls;
  if (reason == "content_filter") return core::FinishReason::kContentFilter;
  return core::FinishReason::kOther;
}

std::uint32_t token_count(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

core::Json widened(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

core::Message assistant_message(std::string text, std::vector<core::ToolCall> tool_calls) {
  core::Message message;
  message.role = core::Role::kAssistant;
  if (!text.empty()) message.content.push_back(core::ContentPart::from_text(std::move(text)));
  message.tool_calls = std::move(tool_calls);
  return message;
}

std::string image_url(const core::ImageSource& source) {
  if (const auto* url = std::get_if<core::ImageSource::Url>(&source.value)) return url->url;
  const auto& inline_data = std::get<core::ImageSource::Base64>(source.value);
  return "data:" + inline_data.media_type + ";base64," + inline_data.data;
}

void call_hook(const std::shared_ptr<const http::OnRequestHook>& hook, std::string_view model, const core::Json& body) {
  if (hook && *hook) (*hook)(model, body);
}

std::vector<http::Header> request_headers(std::string_view api_key, const std::optional<std::string>& organization) {
  std::vector<http::Header> headers{http::bearer_authorization(api_key)};
  if (organization) headers.push_back({"OpenAI-Organization", *organization, false});
  return headers;
}

std::string endpoint(std::string_view base_url, std::string_view path) {
  std::string url;
  url.reserve(base_url.size() + path.size());
  url.append(base_url);
  url.append(path);
  return url;
}

}  // namespace tarnwick::providers::openai
