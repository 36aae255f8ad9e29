// Reading the error replies of OpenAI-style endpoints, and the exchange the
// media tools share around it.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media_reply.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tools/media/media_tools.hpp"
#include "tarnwick/tools/web/web_arguments.hpp"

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

http::Client media_client(std::chrono::seconds timeout, std::string_view tool) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.max_redirects = 0;
  options.max_body_bytes = kMaxReplyBytes;
  return web::build_client(std::move(options), tool);
}

http::Reply media_exchange(const http::Client& client, http::Request request, std::string_view tool,
                           std::string_view secret) {
  http::Reply reply;
  try {
    reply = client.send(std::move(request));
  } catch (const http::TransportError& error) {
    throw core::Error::other(providers::common::redact_credential(fmt::format("{} send: {}", tool, error.what()), secret));
  }
  if (reply.body_error) throw core::Error::other(fmt::format("{} read body: {}", tool, *reply.body_error));
  if (reply.status >= 200 && reply.status <= 299) return reply;
  // An error page of any size must not become an error text of that size.
  const std::string detail = http::quote_body(parse_openai_error(text::to_utf8_lossy(reply.body)));
  throw core::Error::provider(providers::common::redact_credential(fmt::format("{} {}: {}", tool, reply.status, detail), secret));
}

}  // namespace tarnwick::tools::media
