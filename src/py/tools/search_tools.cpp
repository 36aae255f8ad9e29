// BraveSearchTool, TavilySearchTool, TavilyExtractTool and
// DuckDuckGoSearchTool: the constructors turn their arguments into the
// native tools' settings, filling in each service's public API base.
#include "tools/search_tools.hpp"

#include "tarnwick/tools/search/search_tools.hpp"
#include "tools/extract.hpp"
#include "tools/tools.hpp"
#include "tools/web_tools.hpp"

namespace tarnwick::py::tools {

namespace {

namespace search = tarnwick::tools::search;

// Each class here is a thin holder of one native search or extract tool. A constructor call from
// Python lands in the class's create, which packs its arguments into a native config, builds the
// native tool from it and stores it in native_. From then on name reads through that handle, and
// agents take further handles to the same tool. Each definition ties create, repr and name to a
// Python class, so a change to create's parameters must be matched in the signature text there. No
// request is sent from this code: it only builds and describes.
constexpr std::string_view kBraveBaseUrl = "https://api.search.brave.com";
constexpr std::string_view kTavilyBaseUrl = "https://api.tavily.com";
constexpr std::string_view kDuckDuckGoBaseUrl = "https://api.duckduckgo.com";

// Only an absent base_url selects service_base; a string that was passed in, even an empty one, is
// moved out and used as it stands. The result owns its characters, so the config built from it
// does not depend on the caller's string or on the view.
std::string base_url_or(std::optional<std::string> base_url, std::string_view service_base) {
  return base_url ? std::move(*base_url) : std::string(service_base);
}

constexpr std::string_view kBraveDoc = "Brave Search built-in tool. Pass to `ReactAgent` like a `FunctionTool`.";

// The shared schema concerns the arguments a model passes per call. The Python constructors do
// differ: this one also takes search_depth and has a longer default timeout, 30 against 20.
constexpr std::string_view kTavilySearchDoc =
    "Tavily Search built-in tool. Same args schema as Brave; either is a drop-in.";

constexpr std::string_view kTavilyExtractDoc =
    "Fetches the full article text for a list of URLs through Tavily's /extract endpoint.\n"
    "Pairs with `TavilySearchTool` for search, extract and answer loops, and uses the same\n"
    "API key as the search.\n\n"
    "    extract = TavilyExtractTool(TAVILY_KEY)\n"
    "    # an agent calls it with {\"urls\": [\"https://example.com/a\"], \"extract_depth\": \"basic\"}";

constexpr std::string_view kDuckDuckGoDoc =
    "DuckDuckGo Instant Answer search that needs no API key. It gives fewer results than\n"
    "Brave or Tavily, works best for definitions and disambiguation queries, and is the\n"
    "only web search that needs no credentials.";

}  // namespace

BraveSearchTool BraveSearchTool::create(std::string api_key, std::optional<std::string> base_url,
                                        std::uint64_t timeout_s) {
  BraveSearchTool tool;
  // The config is filled by position, so these values must stay in the order of the native
  // struct's fields. With base_url=None and timeout_s=20 the tool gets kBraveBaseUrl and 20
  // seconds. native_ must be set before the object is returned, because name() dereferences it
  // without a test.
  tool.native_ = std::make_shared<search::BraveSearchTool>(search::BraveSearchConfig{
      std::move(api_key), base_url_or(std::move(base_url), kBraveBaseUrl), seconds_of(timeout_s)});
  return tool;
}

const ClassDef& BraveSearchTool::definition() {
  using Bind = Bind<BraveSearchTool>;
  // Built on the first call and kept for the life of the process; later calls return the same
  // object. The default values stand only in the signature text, since create itself declares
  // none, and the names there follow the order of create's parameters.
  static const ClassDef definition = Bind::class_def(kModule, "BraveSearchTool", kBraveDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&BraveSearchTool::create>("(api_key, base_url=None, timeout_s=20)",
          "(api_key: str, base_url: str | None, timeout_s: int)"),
      Bind::repr<&BraveSearchTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<BraveSearchTool>>(),
      Bind::getter<&BraveSearchTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

TavilySearchTool TavilySearchTool::create(std::string api_key, std::optional<std::string> base_url,
                                          std::uint64_t timeout_s, std::string search_depth) {
  TavilySearchTool tool;
  // TavilyConfig takes the depth before the timeout, while create receives them the other way
  // round, so the two are swapped here on purpose. The depth is handed on unchanged.
  tool.native_ = std::make_shared<search::TavilySearchTool>(
      search::TavilyConfig{std::move(api_key), base_url_or(std::move(base_url), kTavilyBaseUrl),
                           std::move(search_depth), seconds_of(timeout_s)});
  return tool;
}

const ClassDef& TavilySearchTool::definition() {
  using Bind = Bind<TavilySearchTool>;
  static const ClassDef definition = Bind::class_def(kModule, "TavilySearchTool", kTavilySearchDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&TavilySearchTool::create>("(api_key, base_url=None, timeout_s=30, search_depth=\"basic\")",
          "(api_key: str, base_url: str | None, timeout_s: int, search_depth: str)"),
      Bind::repr<&TavilySearchTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<TavilySearchTool>>(),
      Bind::getter<&TavilySearchTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

TavilyExtractTool TavilyExtractTool::create(std::string api_key, std::optional<std::string> base_url,
                                            std::uint64_t timeout_s) {
  TavilyExtractTool tool;
  // Search and extract share TavilyConfig, which has a place for a search depth. The extract
  // constructor offers no such argument, so the place is filled with the fixed value "basic" to
  // keep the timeout in its own position.
  tool.native_ = std::make_shared<search::TavilyExtractTool>(search::TavilyConfig{
      std::move(api_key), base_url_or(std::move(base_url), kTavilyBaseUrl), "basic", seconds_of(timeout_s)});
  return tool;
}

const ClassDef& TavilyExtractTool::definition() {
  using Bind = Bind<TavilyExtractTool>;
  static const ClassDef definition = Bind::class_def(kModule, "TavilyExtractTool", kTavilyExtractDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&TavilyExtractTool::create>("(api_key, base_url=None, timeout_s=30)",
          "(api_key: str, base_url: str | None, timeout_s: int)"),
      Bind::repr<&TavilyExtractTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<TavilyExtractTool>>(),
      Bind::getter<&TavilyExtractTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

DuckDuckGoSearchTool DuckDuckGoSearchTool::create(std::optional<std::string> base_url, std::uint64_t timeout_s) {
  DuckDuckGoSearchTool tool;
  // DuckDuckGoConfig has no key, so the base address comes first here, unlike in the other
  // configs.
  tool.native_ = std::make_shared<search::DuckDuckGoSearchTool>(
      search::DuckDuckGoConfig{base_url_or(std::move(base_url), kDuckDuckGoBaseUrl), seconds_of(timeout_s)});
  return tool;
}

const ClassDef& DuckDuckGoSearchTool::definition() {
  using Bind = Bind<DuckDuckGoSearchTool>;
  static const ClassDef definition = Bind::class_def(kModule, "DuckDuckGoSearchTool", kDuckDuckGoDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&DuckDuckGoSearchTool::create>("(base_url=None, timeout_s=20)",
          "(base_url: str | None, timeout_s: int)"),
      Bind::repr<&DuckDuckGoSearchTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<DuckDuckGoSearchTool>>(),
      Bind::getter<&DuckDuckGoSearchTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

}  // namespace tarnwick::py::tools
