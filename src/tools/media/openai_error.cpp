// Reading the error replies of OpenAI-style endpoints, and the exchange the
// media tools share around it.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media_reply.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tools/media/media_tools.hpp"

namespace tarnwick::tools::media {

namespace {

using core::Json;

// Media replies (images as base64, audio) are large but bounded.
constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

// The message of an error body record: {"message": text, "code": text|null}
// or [message, code?]; nullopt for any other shape.
std::optional<std::string> body_message(const Json& body) {
  const Json* message = nullptr;
  const Json* code = nullptr;
  if (body.is_object()) {
    const auto found_message = body.find("message");
    if (found_message == body.end()) return std::nullopt;
    message = &*found_message;
    const auto found_code = body.find("code");
    if (found_code != body.end()) code = &*found_code;
  } else if (body.is_array() && !body.empty() && body.size() <= 2) {
    message = &body[0];
    if (body.size() == 2) code = &body[1];
  } else {
    return std::nullopt;
  }
  if (!message->is_string()) return std::nullopt;
  if (code != nullptr && !code->is_string() && !code->is_null()) return std::nullopt;
  return message->get<std::string>();
}

}  // namespace

std::string parse_openai_error(std::string_view body) {
  Json document;
  try {
    document = core::parse_json(body);
  } catch (const core::JsonError&) {
    return std::string(body);
  }
  const Json* error_body = nullptr;
  if (document.is_object()) {
    const auto found = document.find("error");
    if (found != document.end()) error_body = &*found;
  } else if (document.is_array() && document.size() == 1) {
    error_body = &document[0];
  }
  std::optional<std::string> message = error_body != nullptr ? body_message(*error_body) : std::nullopt;
  return message ? std::move(*message) : std::string(body);
}

service::Client media_client(std::chrono::seconds timeout, std::string_view tool, std::string_view base_url,
                             std::string_view secret) {
  return service::Client(service::ClientOptions{
      .base_url = std::string(base_url),
      .timeout = timeout,
      .max_redirects = 0,
      .max_body_bytes = kMaxReplyBytes,
      .credentials = service::Credentials({std::string(secret)}),
      .wording = {.raise = service::raise_other, .build_lead = fmt::format("{} build: ", tool)}});
}

http::Reply media_exchange(const service::Client& client, http::Request request, std::string_view tool) {
  const std::string send_lead = fmt::format("{} send: ", tool);
  const http::Reply reply = client.exchange(std::move(request), service::Call{.send_lead = send_lead});
  if (reply.body_error) client.fail(service::FailureKind::kDecode, fmt::format("{} read body: {}", tool, *reply.body_error));
  if (service::is_success(reply.status)) return reply;
  // An error page of any size must not become an error text of that size.
  const std::string status_lead = fmt::format("{} ", tool);
  client.fail_status(reply.status, client.quoted(parse_openai_error(text::to_utf8_lossy(reply.body))),
                     service::Call{.status_lead = status_lead, .status_form = service::StatusForm::kCode,
                                   .raise = service::raise_provider});
}

}  // namespace tarnwick::tools::media
