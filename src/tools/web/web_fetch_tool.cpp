/*
 * Fetches one page with GET and returns its readable text as JSON. Construction builds the HTTP
 * client once, with limits on body size and redirects and an egress guard, and fails there if the
 * user agent or the guard's settings are refused. Each call checks the URL's scheme, sends the
 * request, refuses a bad status or an undecodable body, reduces the HTML to text and cuts that to
 * the cap. Calls share the configuration and the client.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <memory>

#include "web_client.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/record.hpp"
#include "tarnwick/html/charset.hpp"
#include "tarnwick/html/text.hpp"
#include "tarnwick/http/egress.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tools/web/web_tools.hpp"

namespace tarnwick::tools::web {
namespace {

using core::Json;

// do_run unpacks this by structured binding, so the order of the members must match the order of
// the names there.
struct FetchArgs {
  std::string url;
  std::optional<std::uint64_t> max_chars;

  static constexpr std::string_view kRecordName = "FetchArgs";
  static constexpr auto record_fields() {
    return std::make_tuple(core::record_field("url", &FetchArgs::url),
                           core::record_field_or_default("max_chars", &FetchArgs::max_chars));
  }
};

// What of an error reply's body the error text quotes.
constexpr std::size_t kQuotedErrorBytes = 1024;
// Redirects followed for one fetch, each checked like the first URL.
constexpr std::uint32_t kMaxRedirects = 5;

bool has_control_character(std::string_view text) {
  for (const char byte : text) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would read as -61 and
    // count as a control character. Tab is let through; a line break is not, since it would end
    // the header line.
    const auto value = static_cast<unsigned char>(byte);
    if ((value < 0x20 && value != '\t') || value == 0x7F) return true;
  }
  return false;
}

service::Client fetch_client(const WebFetchConfig& config) {
  if (has_control_character(config.user_agent)) {
    throw core::Error::other("web_fetch build: invalid user agent: control character");
  }
  service::ClientOptions options;
  options.timeout = config.timeout;
  options.user_agent = config.user_agent;
  options.max_redirects = kMaxRedirects;
  options.max_body_bytes = kMaxReplyBytes;
  // A std::invalid_argument from the guard becomes a core::Error with the same "web_fetch build: "
  // lead that build_client sets for the client's own failures.
  try {
    options.egress_guard = std::make_shared<const http::EgressGuard>(http::EgressPolicy{{}, config.allowed_private});
  } catch (const std::invalid_argument& error) {
    throw core::Error::other(fmt::format("web_fetch build: {}", error.what()));
  }
  return build_client(std::move(options), "web_fetch");
}

}  // namespace

// client_ is built from config_, not from the moved-from parameter, so config_ has to be declared
// before client_ in the class.
WebFetchTool::WebFetchTool(WebFetchConfig config) : config_(std::move(config)), client_(fetch_client(config_)) {}

core::ToolSchema WebFetchTool::schema() const {
  Json parameters = {
      {"type", "object"},
      {"properties",
       {{"url", {{"type", "string"}, {"description", "Absolute URL (http/https)."}}},
        {"max_chars",
         {{"type", "integer"},
          {"description", "Optional cap on returned text length. 0 = no cap. Default ~16K chars."}}}}},
      {"required", {"url"}}};
  return core::ToolSchema{
      "web_fetch",
      "Fetch a URL and return its clean text content (HTML tags / scripts / styles / nav-boilerplate stripped). "
      "Use for known-good static pages (docs, README, Wikipedia). For JS-heavy sites, prefer `web_extract` "
      "(Tavily) if available.",
      std::move(parameters)};
}

Json WebFetchTool::do_run(Json arguments) {
  auto [url, max_chars] = core::read_arguments<FetchArgs>(arguments, "web_fetch args");
  if (!http::has_http_scheme(url)) {
    throw core::Error::invalid_input("web_fetch: `url` must start with http:// or https://");
  }
  http::Request request;
  request.method = "GET";
  request.url = url;
  // A client with an empty user agent sends no User-Agent header; the one
  // given at construction is sent all the same, empty.
  if (config_.user_agent.empty()) request.headers.push_back(http::Header{"User-Agent", "", false});
  const http::Reply reply = client_.exchange(std::move(request), service::Call{.send_lead = "web_fetch send: "});
  // The status is judged before body_error, so an error page that also failed to decode is still
  // reported by its status.
  if (reply.status < 200 || reply.status > 299) {
    const std::string body = text::to_utf8_lossy(reply.body);
    throw core::Error::other(fmt::format("web_fetch {}: {}", http::status_text(reply.status),
                                         text::prefix_on_boundary(body, kQuotedErrorBytes)));
  }
  if (reply.body_error) throw core::Error::other(fmt::format("web_fetch decode: {}", *reply.body_error));
  std::string extracted = html::html_to_text(
      html::body_text(reply.body, http::find_header(reply.headers, "content-type"), true), config_.strip_boilerplate);
  const std::uint64_t cap = max_chars.value_or(config_.default_max_chars);
  bool is_truncated = false;
  // Sizes here are UTF-8 bytes, not characters. With a cap of 1000, a text of exactly 1000 bytes
  // is returned whole, while one of 1500 is cut to 1000 or slightly fewer so that no character is
  // split. The cast to size_t loses nothing, because cap is below extracted.size().
  if (cap != 0 && extracted.size() > cap) {
    extracted.resize(text::prefix_on_boundary(extracted, static_cast<std::size_t>(cap)).size());
    is_truncated = true;
  }
  const std::size_t char_count = extracted.size();
  return Json{{"char_count", char_count},
              {"text", std::move(extracted)},
              {"truncated", is_truncated},
              {"url", std::move(url)}};
}

}  // namespace tarnwick::tools::web
