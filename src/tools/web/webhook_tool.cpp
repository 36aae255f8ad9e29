/*
 * Posts a message to one fixed webhook URL and returns the reply's status with a short preview of
 * its body. Construction takes the secret part out of the URL and registers it with the client,
 * whose redact later strikes it from the tool's own error texts. A call shapes the JSON body by
 * preset, sends it, and then sorts the outcome: a broken body read first, a status outside 200 to
 * 299 next, success last. The preset also selects the schema, so schema and do_run must agree on
 * the arguments.
 */
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "web_client.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/record.hpp"
#include "tarnwick/html/charset.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tools/web/web_tools.hpp"

namespace tarnwick::tools::web {
namespace {

using core::Json;

// Read for every preset, but username has an effect for Slack and Discord only; the generic body
// comes from message alone.
struct WebhookArgs {
  std::string message;
  std::optional<std::string> username;

  static constexpr std::string_view kRecordName = "WebhookArgs";
  static constexpr auto record_fields() {
    return std::make_tuple(core::record_field("message", &WebhookArgs::message),
                           core::record_field_or_default("username", &WebhookArgs::username));
  }
};

// The reply text a result or an error shows.
constexpr std::size_t kPreviewBytes = 512;
// A webhook answers in a few bytes; more is read no further than this.
constexpr std::size_t kMaxWebhookReplyBytes = std::size_t{1} << 20;

// The path and query of `url`, where an incoming webhook keeps its secret;
// empty when the URL does not parse or has none beyond "/".
std::string secret_of(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return {};
  std::string secret;
  // Both start as null because either get may be skipped or fail, and curl_free accepts null.
  // Strings that libcurl hands out must be released with curl_free.
  char* path = nullptr;
  char* query = nullptr;
  // The flag lets a URL parse even when libcurl does not support its scheme, so such a URL is
  // still split properly instead of going to the fallback below.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    if (curl_url_get(handle, CURLUPART_PATH, &path, 0) == CURLUE_OK && path != nullptr) secret = path;
    // The query comes back without its question mark, which is put back so that the secret reads
    // as it does in the URL: path "/a/b" and query "k=1" give "/a/b?k=1".
    if (curl_url_get(handle, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) {
      secret += '?';
      secret += query;
    }
  } else {
    // Unparsable: everything after the host may still be a secret.
    const std::size_t scheme = url.find("://");
    const std::size_t path_start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path_start != std::string::npos) secret = url.substr(path_start);
  }
  curl_free(path);
  curl_free(query);
  curl_url_cleanup(handle);
  // A lone slash is what libcurl reports for a URL without a path. It hides nothing, and as a
  // secret it would match every slash in a redacted text.
  return secret == "/" ? std::string() : secret;
}

service::Client webhook_client(const WebhookConfig& config, const std::string& secret) {
  service::ClientOptions options;
  options.base_url = config.url;
  options.timeout = config.timeout;
  // The URL is the application's; where a reply would send the post is not.
  options.max_redirects = 0;
  options.max_body_bytes = kMaxWebhookReplyBytes;
  // The URL's path and query are the secret, however short.
  options.credentials.add(secret, 1);
  return build_client(std::move(options), "webhook");
}

std::string preview(std::string_view body) {
  // A text of exactly 512 bytes is shown whole. A longer one is cut at a character boundary and
  // marked with three dots, so the result can reach 515 bytes.
  if (body.size() <= kPreviewBytes) return std::string(body);
  return std::string(text::prefix_on_boundary(body, kPreviewBytes)) + "...";
}

}  // namespace

std::optional<WebhookPreset> parse_webhook_preset(std::string_view text) {
  if (text == "slack") return WebhookPreset::kSlack;
  if (text == "discord") return WebhookPreset::kDiscord;
  if (text == "generic") return WebhookPreset::kGeneric;
  return std::nullopt;
}

std::string_view default_webhook_name(WebhookPreset preset) {
  switch (preset) {
    case WebhookPreset::kSlack: return "slack_notify";
    case WebhookPreset::kDiscord: return "discord_notify";
    case WebhookPreset::kGeneric: return "webhook_post";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return {};
}

std::string_view default_webhook_description(WebhookPreset preset) {
  switch (preset) {
    case WebhookPreset::kSlack:
      return "Post a message to a fixed Slack channel. Use SPARINGLY for important signals (escalations, completed "
             "tasks, errors). Do not spam.";
    case WebhookPreset::kDiscord:
      return "Post a message to a fixed Discord channel. Use SPARINGLY for important signals. Do not spam.";
    case WebhookPreset::kGeneric:
      return "POST a JSON payload to a fixed webhook URL. The `message` argument must be the FULL JSON body the "
             "endpoint expects.";
  }
  return {};
}

// Each initialiser reads the members before it, so the class must declare config_, secret_ and
// client_ in this order.
WebhookTool::WebhookTool(WebhookConfig config)
    : config_(std::move(config)), secret_(secret_of(config_.url)), client_(webhook_client(config_, secret_)) {}

std::string WebhookTool::redacted(std::string text) const { return client_.redact(std::move(text)); }

core::ToolSchema WebhookTool::schema() const {
  Json parameters;
  if (config_.preset == WebhookPreset::kGeneric) {
    parameters = {{"type", "object"},
                  {"properties",
                   {{"message",
                     {{"type", "string"},
                      {"description",
                       "FULL JSON body (as a string) for the webhook endpoint. Must be valid JSON \xE2\x80\x94 "
                       "this tool forwards it verbatim as the POST body."}}}}},
                  {"required", {"message"}}};
  } else {
    parameters = {{"type", "object"},
                  {"properties",
                   {{"message", {{"type", "string"}, {"description", "Text to send. Keep under ~2000 chars."}}},
                    {"username", {{"type", "string"}, {"description", "Optional sender display name."}}}}},
                  {"required", {"message"}}};
  }
  return core::ToolSchema{config_.name, config_.description, std::move(parameters)};
}

Json WebhookTool::do_run(Json arguments) {
  auto [message, username] = core::read_arguments<WebhookArgs>(arguments, "webhook args");
  if (message.empty()) throw core::Error::invalid_input("webhook: message must be non-empty");
  Json body;
  switch (config_.preset) {
    case WebhookPreset::kSlack:
    case WebhookPreset::kDiscord:
      // The two services differ only in the key that holds the message: "text" for Slack,
      // "content" for Discord.
      body = Json{{config_.preset == WebhookPreset::kSlack ? "text" : "content", message}};
      if (username) body["username"] = *username;
      break;
    case WebhookPreset::kGeneric:
      // A malformed body is refused here, before anything is sent. Any JSON value passes, not just
      // an object, and the request is written from the parsed value.
      try {
        body = core::parse_json(message);
      } catch (const core::JsonError& error) {
        throw core::Error::invalid_input(fmt::format("webhook generic: body not valid JSON: {}", error.what()));
      }
      break;
  }
  http::Request request;
  request.method = "POST";
  request.url = config_.url;
  request.headers.push_back(http::Header{"Content-Type", "application/json", false});
  request.body = core::to_json_text(body);
  const http::Reply reply = client_.exchange(std::move(request), service::Call{.send_lead = "webhook send: "});
  // A reply that merely ran over the size limit is not a failure, since at most 512 bytes of it
  // are shown. Any other read error ends the call here, before the status is looked at.
  if (reply.body_error && !reply.is_body_over_limit) {
    throw core::Error::other(redacted(fmt::format("webhook read body: {}", *reply.body_error)));
  }
  std::string shown = preview(html::body_text(reply.body, http::find_header(reply.headers, "content-type"), false));
  if (reply.status < 200 || reply.status > 299) {
    throw core::Error::provider(redacted(fmt::format("webhook {}: {}", reply.status, shown)));
  }
  return Json{{"body", std::move(shown)}, {"status_code", reply.status}};
}

}  // namespace tarnwick::tools::web
