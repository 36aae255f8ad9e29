// The tools that reach the web for an agent: arbitrary HTTP requests within
// a method set and a host allow-list, a page fetched as plain text, and
// messages posted to one incoming webhook fixed at construction.
//
// URLs a model chooses (the request and fetch tools' arguments, and every
// redirect a reply asks for, five at most) pass the egress guard
// (tarnwick/http/egress.hpp): http and https only, and no address that is
// not public unless `allowed_private` names it. The webhook's URL is the
// application's own: it is trusted, but its replies' redirects are not
// followed, and its path and query (where the secret of an incoming webhook
// lives) never appear in an error text. Reply bodies are bounded while they
// arrive.
//
// Construction contacts nothing; it fails only when the HTTP client cannot
// be built (core::Error other, "{tool} build: {detail}"). A tool is immutable
// and may run on any number of threads at once; each run sends one request
// and never retries. Failures are core::Error, their texts naming the tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "tarnwick/core/tool.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/runtime/semaphore.hpp"
#include "tarnwick/service/client.hpp"

namespace tarnwick::tools::web {

// Reply bodies the request and fetch tools read at most; past it a call fails.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

// What is wrong with an `allow_private` list (an empty entry, a network
// whose prefix does not fit its address), as "egress allowance: ..."; nullopt
// when every entry reads.
std::optional<std::string> private_allowance_problem(const std::vector<std::string>& entries);

struct HttpRequestConfig {
  std::set<std::string> allowed_methods{"GET"};  // upper case; empty: every call is refused
  std::vector<std::string> allowed_hosts;        // compared without case; empty: any public host
  std::chrono::seconds timeout{20};              // the whole request
  std::vector<std::string> allowed_private;      // host names, addresses, networks (egress.hpp)
};

// A method name as the request tool holds it: Unicode's full upper-case
// mapping ("ß" becomes "SS").
std::string method_upper_case(std::string_view method);

// "http_request": a method, a URL, optional headers and a JSON body; the
// result holds the status (any status is a result), the response headers
// and the body, parsed as JSON when it is JSON.
class HttpRequestTool final : public core::Tool {
 public:
  // The reply bytes one tool may hold at once: each call holds room for a
  // whole reply (kMaxReplyBytes) from its send until its body has arrived,
  // then room for the body's bytes until its result is gone: when run
  // returns, or with run_held once the consumer has written the result out
  // (core/tool.hpp). Further calls wait for room, so that many calls at
  // once (a model asking for 64) cannot hold a reply's worth of memory each.
  static constexpr std::uint64_t kMaxBytesInFlight = std::uint64_t{64} << 20;
  static_assert(kMaxReplyBytes <= kMaxBytesInFlight);

  explicit HttpRequestTool(HttpRequestConfig config);
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  core::HeldResult do_run_held(core::Json arguments) override;
  const HttpRequestConfig config_;
  const service::Client client_;
  runtime::Semaphore room_for_replies_{kMaxBytesInFlight};
};

struct WebFetchConfig {
  std::string user_agent = "tarnwick-web-fetch/0.1";
  std::chrono::seconds timeout{30};
  std::uint64_t default_max_chars = 16384;   // bytes of text returned; 0: no cap
  bool strip_boilerplate = true;             // drop nav, header, footer and aside elements
  std::vector<std::string> allowed_private;  // host names, addresses, networks (egress.hpp)
};

// "web_fetch": GET one page and return its text (html::html_to_text),
// cut to a length in bytes on a character boundary.
class WebFetchTool final : public core::Tool {
 public:
  // Also fails ("web_fetch build: ...") for a user agent that holds a
  // control character other than tab.
  explicit WebFetchTool(WebFetchConfig config);
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const WebFetchConfig config_;
  const service::Client client_;
};

enum class WebhookPreset { kSlack, kDiscord, kGeneric };

struct WebhookConfig {
  std::string url;
  WebhookPreset preset = WebhookPreset::kSlack;
  std::string name;
  std::string description;
  std::chrono::seconds timeout{10};
};

// The preset named exactly "slack", "discord" or "generic"; nullopt otherwise.
std::optional<WebhookPreset> parse_webhook_preset(std::string_view text);
// A preset's default tool name and description.
std::string_view default_webhook_name(WebhookPreset preset);
std::string_view default_webhook_description(WebhookPreset preset);

// A message (and for Slack and Discord a sender name) posted as the preset's
// JSON body; the result holds the status and the first 512 bytes of the reply.
class WebhookTool final : public core::Tool {
 public:
  explicit WebhookTool(WebhookConfig config);
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  // `text` without the URL's secret.
  std::string redacted(std::string text) const;
  const WebhookConfig config_;
  const std::string secret_;  // the URL's path and query, removed from every error text
  const service::Client client_;
};

}  // namespace tarnwick::tools::web
