// Loaders of web pages: one URL fetched with a GET (the body as it came,
// with its status and content type), and every page a sitemap lists.
//
// The caller's URL is requested as given (http or https only). Anything a
// reply chooses (a redirect, a sitemap's page and child addresses) is
// reached as the caller's URL only on its scheme, host and port; any other
// target passes the egress guard (no loopback, private, link-local or
// metadata address). Bodies are capped while they arrive.
//
// Each load builds its own client and blocks the calling thread; loaders
// are immutable records, so any number of threads may load one at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/loaders/loader.hpp"
#include "tarnwick/regex/regex.hpp"

namespace tarnwick::loaders::web {

inline constexpr std::string_view kDefaultWebUserAgent = "tarnwick-loaders/0.1.2";

struct WebSettings {
  std::string user_agent{kDefaultWebUserAgent};
  std::chrono::seconds timeout{30};  // bounds each exchange, body included
};

// One document: content the body (UTF-8, invalid sequences replaced), id and
// `source` the URL as configured but without its user information (the
// fetch sends that login; documents never keep it), `status_code` and
// `content_type`. Every status is loaded: a 404 page is a document with
// status 404.
class WebLoader final {
 public:
  WebLoader(std::string url, WebSettings settings) : url_(std::move(url)), settings_(std::move(settings)) {}

  Documents load() const;

 private:
  friend class SitemapLoader;
  // The load with redirects and targets judged against `trusted_url`.
  Documents load_trusting(std::string_view trusted_url) const;

  std::string url_;
  WebSettings settings_;
};

// What one sitemap text lists: page addresses (a url set) or child sitemap
// addresses (a sitemap index), in document order; one list stays empty.
struct SitemapEntries {
  std::vector<std::string> page_urls;
  std::vector<std::string> sitemap_urls;
};

// The <loc> values of a sitemap, trimmed, empty ones dropped, XML
// references decoded. Never fails.
SitemapEntries parse_sitemap(std::string_view xml);

struct SitemapOptions {
  WebSettings web;
  std::optional<regex::Regex> include;  // an address is kept only when it matches somewhere
  std::optional<regex::Regex> exclude;  // an address is dropped when it matches somewhere
  std::uint64_t max_urls = 200;         // pages fetched at most
};

// The pages of a site's sitemap, one level of child sitemaps followed, each
// page loaded with WebLoader and marked `sitemap_source` (the sitemap's URL
// without its user information, as `source` is). Only a failure of
// the first sitemap fails the load; a child or page that fails, that lies
// off the sitemap's scheme and host, or (a page) that answers outside 2xx,
// is skipped with a warning event.
class SitemapLoader final {
 public:
  SitemapLoader(std::string sitemap_url, SitemapOptions options)
      : sitemap_url_(std::move(sitemap_url)), options_(std::move(options)) {}

  Documents load() const;

 private:
  std::string sitemap_url_;
  SitemapOptions options_;
};

}  // namespace tarnwick::loaders::web
