// The HTML, web, sitemap and DOCX loader classes of `tarnwick.loaders`, the
// HTML-to-Markdown transformer and html_to_markdown (see loaders.hpp for
// the pattern every loader class follows).
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <optional>
#include <string>

#include "loaders/loaders.hpp"
#include "tarnwick/loaders/files/docx.hpp"
#include "tarnwick/loaders/files/html_loader.hpp"
#include "tarnwick/loaders/web/html.hpp"
#include "tarnwick/loaders/web/web.hpp"

namespace tarnwick::py::loaders {

struct HtmlLoader : LoaderObject<native::files::HtmlLoader> {
  static const ClassDef& definition();
  Object load() const;
  static HtmlLoader create(std::optional<std::string> path, std::optional<std::string> html, bool strip_boilerplate);
};

struct WebLoader : LoaderObject<native::web::WebLoader> {
  static const ClassDef& definition();
  Object load() const;
  static WebLoader create(std::string url, std::uint64_t timeout_s, std::optional<std::string> user_agent);
};

struct SitemapLoader : LoaderObject<native::web::SitemapLoader> {
  static const ClassDef& definition();
  Object load() const;
  static SitemapLoader create(std::string sitemap_url, std::uint64_t timeout_s, std::optional<std::string> user_agent,
                              std::optional<std::string> include_pattern, std::optional<std::string> exclude_pattern,
                              std::uint64_t max_urls);
};

struct DocxLoader : LoaderObject<native::files::DocxLoader> {
  static const ClassDef& definition();
  Object load() const;
  static DocxLoader create(std::string path);
};

struct HtmlToMarkdownTransformer {
  std::shared_ptr<const native::web::HtmlToMarkdownTransformer> native;

  static const ClassDef& definition();
  static HtmlToMarkdownTransformer create(bool strip_boilerplate, bool keep_metadata);
  Object transform(const List& docs) const;
  std::string repr() const;
};

// html_to_markdown(html, strip_boilerplate=True)
extern const FunctionEntry kHtmlToMarkdown;

}  // namespace tarnwick::py::loaders
