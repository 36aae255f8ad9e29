// WebLoader, SitemapLoader and DocxLoader.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "binding/errors.hpp"
#include "loaders/html_loaders.hpp"

namespace tarnwick::py::loaders {

namespace {

// Binds the web page, sitemap and DOCX loaders to Python. Each create() turns the Python arguments
// into native settings and wraps a shared const native loader, load() passes that loader to
// load_documents, and definition() describes the class to Python. The two web loaders share
// web_settings for their timeout and user agent, and the sitemap loader compiles its URL filters
// beforehand. Bad settings therefore raise ValueError while the object is being constructed, not
// later during a load.
constexpr std::string_view kSitemapLoaderDoc =
    "Sitemap crawler: fetches `sitemap.xml`, extracts every `<loc>` URL and\n"
    "pulls each page through `WebLoader`, so a documentation site can be\n"
    "crawled without listing its pages by hand.\n"
    "\n"
    "Supports both `urlset` (terminal) and `sitemapindex` (one level of\n"
    "nested sitemaps; deeper nesting bails). `include_pattern` /\n"
    "`exclude_pattern` filter URLs via regex (include applied first).\n"
    "`max_urls` caps total fetched (default 200) \u2014 protects against\n"
    "accidentally crawling 50K-page corp docs.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import SitemapLoader\n"
    "docs = SitemapLoader(\n"
    "    \"https://docs.example.com/sitemap.xml\",\n"
    "    include_pattern=\"/api/\",\n"
    "    exclude_pattern=\"deprecated\",\n"
    "    max_urls=100,\n"
    ").load()\n"
    "# docs[i][\"metadata\"][\"sitemap_source\"] is the sitemap URL\n"
    "# docs[i][\"metadata\"][\"source\"] is the page URL\n"
    "```";

constexpr std::string_view kDocxLoaderDoc =
    "DOCX text loader: extracts the flowing text from `word/document.xml`.\n"
    "The format has no page concept, so each file gives a single Document.\n"
    "Paragraph breaks and explicit `w:br` elements become \"\\n\", `w:tab`\n"
    "elements \"\\t\".\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import DocxLoader\n"
    "docs = DocxLoader(\"memo.docx\").load()\n"
    "```";

// Builds the settings for both web loaders. The timeout is capped while still unsigned, so a huge
// count cannot turn into a negative duration: 30 stays 30, while 2^50 becomes 2^40, or
// 1,099,511,627,776 seconds.
native::web::WebSettings web_settings(std::uint64_t timeout_s, std::optional<std::string> user_agent) {
  // A client without a bound would wait for ever on a silent server.
  if (timeout_s == 0) throw PendingError(PyExc_ValueError, "timeout_s must be at least 1");
  native::web::WebSettings settings;
  // None leaves the default of WebSettings in place; an empty string counts as given and replaces
  // it.
  if (user_agent) settings.user_agent = std::move(*user_agent);
  // Seconds beyond what a duration holds are as good as no bound.
  settings.timeout = std::chrono::seconds(std::min<std::uint64_t>(timeout_s, std::uint64_t{1} << 40));
  return settings;
}

// Compiles an optional pattern once, at construction, so that a load does not have to report a
// malformed one. None gives an empty optional, meaning no filter, which is different from an empty
// pattern. `which` is used only to name the argument in the error.
std::optional<regex::Regex> compiled_filter(const std::optional<std::string>& pattern, std::string_view which) {
  if (!pattern) return std::nullopt;
  try {
    return regex::Regex::compile(*pattern);
  } catch (const regex::PatternError& error) {
    // Turns the native exception into a Python ValueError; a bad include pattern reads "invalid
    // include regex: " followed by the engine's own message. Other exceptions pass through
    // unchanged.
    throw PendingError(PyExc_ValueError, fmt::format("invalid {} regex: {}", which, error.what()));
  }
}

}  // namespace

// load_documents needs nothing but the native pointer, so the three load() methods differ only in
// the loader type they hand over.
Object WebLoader::load() const { return load_documents(native); }
Object SitemapLoader::load() const { return load_documents(native); }
Object DocxLoader::load() const { return load_documents(native); }

// The definition is a function-local static: it is built on the first call, and later calls return
// a reference to the same object. The class docstring passed here is empty, and the description
// goes in through stub_doc instead.
const ClassDef& WebLoader::definition() {
  using Bind = py::Bind<WebLoader>;
  static const ClassDef definition = Bind::class_def(kModule, "WebLoader", "", {
      Bind::stub_doc(
          "Loads a web page at `url` as one document of its text; `load()` fetches it afresh each time, `aload()` is "
          "its awaitable twin."),
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&WebLoader::create>("(url, timeout_s=30, user_agent=None)",
          "(url: str, timeout_s: int, user_agent: str | None)"),
      Bind::method<&WebLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Fetches the page with a GET and returns one document dict of its body, with the URL as `id` and "
          "`source` and the `status_code` and `content_type` as metadata; every status is loaded. Raises "
          "RuntimeError when the request fails."),
      Bind::method<&aload<WebLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// web_settings runs before the native loader is made, so a zero timeout leaves nothing half built.
WebLoader WebLoader::create(std::string url, std::uint64_t timeout_s, std::optional<std::string> user_agent) {
  return {{std::make_shared<const native::web::WebLoader>(std::move(url), web_settings(timeout_s, std::move(user_agent)))}};
}

// The signature and stub texts repeat create()'s parameters by hand and in the same order, so a
// new parameter has to be added in all three places. The defaults Python callers see, such as 30
// seconds and 200 URLs, stand in the signature text.
const ClassDef& SitemapLoader::definition() {
  using Bind = py::Bind<SitemapLoader>;
  static const ClassDef definition = Bind::class_def(kModule, "SitemapLoader", kSitemapLoaderDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&SitemapLoader::create>(
          "(sitemap_url, timeout_s=30, user_agent=None, include_pattern=None, exclude_pattern=None, max_urls=200)",
          "(sitemap_url: str, timeout_s: int, user_agent: str | None, include_pattern: str | None, "
          "exclude_pattern: str | None, max_urls: int)"),
      Bind::method<&SitemapLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Fetches the sitemap (and one level of child sitemaps) and loads each listed page that the patterns "
          "keep, at most `max_urls`, as a document dict marked `sitemap_source`. A page or child that fails is "
          "skipped; raises RuntimeError when the sitemap itself fails."),
      Bind::method<&aload<SitemapLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// Arguments are checked in a fixed order: include pattern, exclude pattern, then timeout. With a
// bad include pattern and a zero timeout together, the caller sees the error about the pattern.
SitemapLoader SitemapLoader::create(std::string sitemap_url, std::uint64_t timeout_s,
                                    std::optional<std::string> user_agent, std::optional<std::string> include_pattern,
                                    std::optional<std::string> exclude_pattern, std::uint64_t max_urls) {
  native::web::SitemapOptions options;
  options.include = compiled_filter(include_pattern, "include");
  options.exclude = compiled_filter(exclude_pattern, "exclude");
  options.web = web_settings(timeout_s, std::move(user_agent));
  // The cap is passed on as given, zero included; no range check happens at this level.
  options.max_urls = max_urls;
  return {{std::make_shared<const native::web::SitemapLoader>(std::move(sitemap_url), std::move(options))}};
}

// Takes no credential note for pickling, unlike the two web loaders: the one argument to restore
// is a file path.
const ClassDef& DocxLoader::definition() {
  using Bind = py::Bind<DocxLoader>;
  static const ClassDef definition = Bind::class_def(kModule, "DocxLoader", kDocxLoaderDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&DocxLoader::create>("(path)",
          "(path: str)"),
      Bind::method<&DocxLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Reads the document's running text and returns it as one document dict, with the path as `id` and "
          "`source`. Raises RuntimeError when the file cannot be read or is not a valid DOCX archive."),
      Bind::method<&aload<DocxLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// Nothing is checked here; the path goes to the native loader as given, and problems with the file
// are documented as RuntimeError from load().
DocxLoader DocxLoader::create(std::string path) {
  return {{std::make_shared<const native::files::DocxLoader>(std::move(path))}};
}

}  // namespace tarnwick::py::loaders
