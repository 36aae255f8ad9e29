// WebLoader and SitemapLoader over the shared HTTP client.
#include "tarnwick/loaders/web/web.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "tarnwick/html/text.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/service/client.hpp"
#include "tarnwick/http/egress.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::web {

namespace {

constexpr const char kSitemapTarget[] = "tarnwick_loaders::sitemap";
// A page or sitemap body past this is a failure of its fetch, not a document.
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
constexpr std::uint32_t kMaxRedirects = 10;
// Child sitemaps fetched per load at most: an index may list thousands.
constexpr std::size_t kMaxChildSitemaps = 1000;
// An error text quotes at most about this much of a refused sitemap's body.
constexpr std::size_t kQuotedBytes = 1024;

// The shared client's failures as a loader's: LoaderError::Http with their text.
[[noreturn]] void raise_http(service::FailureKind, const std::string& text) { throw LoaderError::http(text); }

bool is_valid_header_value(std::string_view value) {
  for (const char byte : value) {
    const auto code = static_cast<unsigned char>(byte);
    if ((code < 0x20 && code != '\t') || code == 0x7F) return false;
  }
  return true;
}

// The credentials a fetch must keep out of its texts: the user information
// of the URL fetched and of the URL it is trusted under (libcurl sends it as
// Basic authorization, and a peer may echo either).
service::Credentials url_credentials(std::string_view url, std::string_view trusted_url) {
  service::Credentials credentials;
  credentials.add_url_userinfo(url);
  credentials.add_url_userinfo(trusted_url);
  return credentials;
}

// The client of one fetch; `trusted_url`'s scheme, host and port are
// reached unchecked, every other target passes the egress guard.
service::Client web_client(std::string_view url, std::string_view trusted_url, const WebSettings& settings) {
  // libcurl would send a line break in the user agent on as written.
  if (!is_valid_header_value(settings.user_agent)) {
    throw LoaderError::http("builder error: the user agent is not a valid header value");
  }
  return service::Client(service::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.timeout),
      .max_redirects = kMaxRedirects,
      .max_body_bytes = kMaxBodyBytes,
      .user_agent = settings.user_agent,
      .egress_guard = std::make_shared<const http::EgressGuard>(http::EgressPolicy{}, std::string(trusted_url)),
      .credentials = url_credentials(url, trusted_url),
      .wording = {.raise = raise_http, .build_lead = "", .quoted_body_bytes = kQuotedBytes, .is_quote_lossy = true}});
}

// One GET, redirects followed.
http::Reply fetch(const service::Client& client, std::string_view url) {
  http::Reply reply = client.exchange(http::Request{"GET", std::string(url), {}, {}}, service::Call{});
  if (reply.body_error) throw LoaderError::http(client.redact(*reply.body_error));
  return reply;
}

std::string printable_content_type(const http::Reply& reply) {
  const std::optional<std::string_view> value = http::find_header(reply.headers, "content-type");
  if (!value) return {};
  for (const char byte : *value) {
    const auto code = static_cast<unsigned char>(byte);
    if (code != '\t' && (code < 0x20 || code > 0x7E)) return {};
  }
  return std::string(*value);
}

std::string fetch_sitemap(std::string_view url, std::string_view trusted_url, const WebSettings& settings) {
  const service::Client client = web_client(url, trusted_url, settings);
  http::Reply reply = fetch(client, url);
  if (reply.status < 200 || reply.status > 299) {
    throw LoaderError::message(
        client.redact(fmt::format("sitemap {} {}: {}", url, http::status_text(reply.status), client.quoted(reply.body))));
  }
  return text::to_utf8_lossy(reply.body);
}

// The scheme and host of an absolute http(s) URL, lower-cased; nullopt
// for anything else.
std::optional<std::string> site_of(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = text::fold_ascii(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::optional<std::string> host = http::EgressGuard::host_of(url);
  if (!host) return std::nullopt;
  return scheme + "://" + *host;
}

const regex::Regex& location_pattern() {
  static const regex::Regex compiled = regex::Regex::compile(R"((?is)<loc[^>]*>\s*([^<]+?)\s*</loc>)");
  return compiled;
}

// The decoded addresses that lie on `site`; the others are passed over
// with a warning.
std::vector<std::string> on_site(std::vector<std::string> urls, const std::optional<std::string>& site,
                                 std::string_view what) {
  std::vector<std::string> kept;
  kept.reserve(urls.size());
  for (std::string& url : urls) {
    if (site && site_of(url) == site) {
      kept.push_back(std::move(url));
    } else {
      TARNWICK_WARN(kSitemapTarget, fmt::format("sitemap {} skipped: {}: not on the sitemap's scheme and host", what,
                                                http::without_userinfo(url)));
    }
  }
  return kept;
}

}  // namespace

Documents WebLoader::load() const { return load_trusting(url_); }

Documents WebLoader::load_trusting(std::string_view trusted_url) const {
  const http::Reply reply = fetch(web_client(url_, trusted_url, settings_), url_);
  // Documents go on into stores, logs and traces: the login the fetch used
  // stays behind.
  std::string source = http::without_userinfo(url_);
  core::Document document;
  document.content = text::to_utf8_lossy(reply.body);
  document.id = source;
  document.metadata.emplace("source", core::Json(std::move(source)));
  document.metadata.emplace("status_code", core::Json(static_cast<std::uint64_t>(reply.status)));
  document.metadata.emplace("content_type", core::Json(printable_content_type(reply)));
  Documents documents;
  documents.push_back(std::move(document));
  return documents;
}

SitemapEntries parse_sitemap(std::string_view xml) {
  const bool is_index = text::find_folded(text::fold_ascii(xml), "<sitemapindex") != std::string::npos;
  std::vector<std::string> found;
  std::array<std::string_view, 1> location{};
  const regex::Regex& pattern = location_pattern();
  for (std::size_t from = 0; from <= xml.size();) {
    const std::optional<regex::Match> match = pattern.find_groups_at(xml, from, location);
    if (!match) break;
    from = match->end;
    const std::string_view value = text::trim(location[0]);
    if (!value.empty()) found.push_back(html::decode_html_entities(value));
  }
  SitemapEntries entries;
  (is_index ? entries.sitemap_urls : entries.page_urls) = std::move(found);
  return entries;
}

Documents SitemapLoader::load() const {
  const WebSettings& settings = options_.web;
  const std::optional<std::string> site = site_of(sitemap_url_);
  SitemapEntries root = parse_sitemap(fetch_sitemap(sitemap_url_, sitemap_url_, settings));
  std::vector<std::string> candidates = on_site(std::move(root.page_urls), site, "page");
  // Each sitemap is fetched once per load: an index may list itself, or one
  // child, thousands of times.
  std::vector<std::string> children = on_site(std::move(root.sitemap_urls), site, "child");
  std::unordered_set<std::string> fetched_sitemaps{sitemap_url_};
  std::erase_if(children, [&](const std::string& child) { return !fetched_sitemaps.insert(child).second; });
  if (children.size() > kMaxChildSitemaps) {
    TARNWICK_WARN(kSitemapTarget, fmt::format("sitemap index lists {} child sitemaps; only the first {} are read",
                                              children.size(), kMaxChildSitemaps));
    children.resize(kMaxChildSitemaps);
  }
  const std::uint64_t enough = options_.max_urls > UINT64_MAX / 2 ? UINT64_MAX : options_.max_urls * 2;
  for (const std::string& child : children) {
    if (candidates.size() >= enough) break;
    try {
      std::vector<std::string> pages =
          on_site(parse_sitemap(fetch_sitemap(child, sitemap_url_, settings)).page_urls, site, "page");
      for (std::string& page : pages) candidates.push_back(std::move(page));
    } catch (const LoaderError& error) {
      TARNWICK_WARN(kSitemapTarget, url_credentials(child, sitemap_url_).redact(fmt::format(
                                        "sitemap child fetch failed: {}: {}", child, error.what())));
    }
  }

  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> kept;
  for (const std::string& candidate : candidates) {
    if (!seen.insert(candidate).second) continue;
    if (options_.include && !options_.include->is_match(candidate)) continue;
    if (options_.exclude && options_.exclude->is_match(candidate)) continue;
    if (kept.size() >= options_.max_urls) break;
    kept.push_back(candidate);
  }

  const std::string sitemap_source = http::without_userinfo(sitemap_url_);
  Documents documents;
  for (const std::string_view page : kept) {
    const WebLoader loader{std::string(page), settings};
    Documents loaded;
    try {
      loaded = loader.load_trusting(sitemap_url_);
    } catch (const LoaderError& error) {
      TARNWICK_WARN(kSitemapTarget, url_credentials(page, sitemap_url_).redact(fmt::format(
                                        "sitemap page fetch failed: {}: {}", page, error.what())));
      continue;
    }
    for (core::Document& document : loaded) {
      // An error page is no page of the site: a crawl would index "Not
      // Found" texts as content. A lone WebLoader still returns it.
      const std::uint64_t status = document.metadata.at("status_code")->get<std::uint64_t>();
      if (status < 200 || status > 299) {
        TARNWICK_WARN(kSitemapTarget, fmt::format("sitemap page skipped: {}: {}", http::without_userinfo(page),
                                                  http::status_text(static_cast<int>(status))));
        continue;
      }
      documents.push_back(std::move(document).with_metadata("sitemap_source", core::Json(sitemap_source)));
    }
  }
  return documents;
}

}  // namespace tarnwick::loaders::web
