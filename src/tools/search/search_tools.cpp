// The requests of the search and extract tools and the mapping of their
// failures. Arguments come from a model: a query is percent-encoded into the
// URL, never pasted; counts are clamped.
#include "tarnwick/tools/search/search_tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>

#include "tarnwick/core/error.hpp"
#include "tarnwick/http/status.hpp"
#include "tarnwick/service/json_members.hpp"

namespace tarnwick::tools::search {

namespace {

using core::Json;
namespace common = service;

// Each tool here turns a model's arguments into one HTTP request and the reply into the shared
// result shape. A run reads its arguments, builds the request from the immutable config_, passes
// it through exchange, which yields parsed JSON or throws, and gives that JSON to the matching
// function of search_replies.cpp. Brave and DuckDuckGo put the query in a GET URL, while the two
// Tavily tools go through post_json with the key in the body. The search tools share their schema
// and count handling; extraction has its own.
constexpr std::size_t kDefaultResults = 5;
// This limit and the default above are also written out in the text of kSearchParameters, so the
// three must change together.
constexpr std::size_t kMaxResults = 20;
// The description of urls in the extract schema states this number too.
constexpr std::size_t kMaxExtractUrls = 20;

// Stored once and parsed per schema, so the three search tools cannot drift apart.
constexpr std::string_view kSearchParameters = R"({"type":"object","properties":{
  "query":{"type":"string","description":"Search query."},
  "max_results":{"type":"integer","description":"Max number of results to return (default 5, max 20).","default":5}},
  "required":["query"]})";

// The key may be omitted because DuckDuckGo takes none. A given key is registered as a credential
// so that the client can keep it out of failure texts.
service::Client api_client(std::chrono::seconds timeout, std::string_view base_url, std::string_view api_key = {}) {
  return service::Client(service::ClientOptions{
      .base_url = std::string(base_url),
      .timeout = timeout,
      // A redirect could carry the key (a header, or Tavily's body) to a host
      // the application never named.
      .max_redirects = 0,
      .max_body_bytes = kMaxReplyBytes,
      .credentials = service::Credentials({std::string(api_key)}),
      .wording = {.raise = service::raise_other}});
}

// The tool name passed in appears only in the error text. An empty query is still a string and
// goes through.
std::string query_of(const Json& arguments, std::string_view tool) {
  const std::string* query = common::json_string(arguments, "query");
  if (query == nullptr) throw core::Error::invalid_input(fmt::format("{}: missing `query`", tool));
  return *query;
}

// Never fails: a missing, negative, fractional or quoted number gives 5, while an unsigned one is
// pulled into range, so 0 becomes 1 and 50 becomes 20.
std::size_t count_of(const Json& arguments) {
  const Json* requested = common::json_member(arguments, "max_results");
  if (requested == nullptr || !requested->is_number_unsigned()) return kDefaultResults;
  // Clamped as 64 bits before the cast, so a huge number cannot wrap to a small one where size_t
  // is narrower.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(requested->get<std::uint64_t>(), 1, kMaxResults));
}

// The path must bring its own leading slash, since those at the end of the base are removed: a
// base ending in "/v1/" with "/search" ends in "/v1/search".
std::string endpoint(std::string_view base_url, std::string_view path) {
  return fmt::format("{}{}", common::without_trailing_slashes(base_url), path);
}

// One exchange with the service: its 2xx body as JSON, or the failure worded
// with the tool's prefix ("{prefix} send: ...", "{prefix} {status}: {body}",
// "{prefix} decode: ..."), the key kept out of every text.
Json exchange(const service::Client& client, http::Request request, std::string_view prefix,
              bool is_429_rate_limited, std::string_view unread_body_word = "decode") {
  // The leads are locals so that they outlast both uses of the call record below. The prefix
  // "brave" gives "brave send: ", "brave " and "brave decode: ".
  const std::string send_lead = fmt::format("{} send: ", prefix);
  const std::string status_lead = fmt::format("{} ", prefix);
  const std::string decode_lead = fmt::format("{} decode: ", prefix);
  const service::Call call{.send_lead = send_lead, .status_lead = status_lead, .decode_lead = decode_lead,
                           .is_429_rate_limited = is_429_rate_limited};
  const http::Reply reply = client.send(std::move(request), call);
  // Tested before the parse, so a body that broke off is reported as a read failure and not as
  // malformed JSON.
  if (reply.body_error) {
    client.fail(service::FailureKind::kDecode, fmt::format("{} {}: {}", prefix, unread_body_word, *reply.body_error));
  }
  return client.read_json(reply, call);
}

// Shared by Tavily search and extract, which differ in path, body and error prefix. Neither has
// status 429 treated as a rate limit; only Brave asks for that.
Json post_json(const service::Client& client, std::string url, const Json& body, std::string_view prefix) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back(http::Header{"Content-Type", "application/json", false});
  request.body = core::to_json_text(body);
  return exchange(client, std::move(request), prefix, false);
}

// Gives every search tool the same name and arguments, leaving the description as the only
// difference. The parameters are parsed anew on each call.
core::ToolSchema search_schema(std::string description) {
  return core::ToolSchema{"web_search", std::move(description), core::parse_json(kSearchParameters)};
}

}  // namespace

// Building the client from config_ relies on the class declaring config_ first. The other tools
// follow the same order.
BraveSearchTool::BraveSearchTool(BraveSearchConfig config)
    : config_(std::move(config)), client_(api_client(config_.timeout, config_.base_url, config_.api_key)) {}

core::ToolSchema BraveSearchTool::schema() const {
  return search_schema(
      "Search the public web via Brave Search. Returns title, url, and snippet for the top results.");
}

Json BraveSearchTool::do_run(Json arguments) {
  const std::string query = query_of(arguments, "brave_search");
  const std::size_t count = count_of(arguments);
  http::Request request;
  request.method = "GET";
  // Without the encoding a query such as "a&count=1" would add a parameter of its own to the URL.
  request.url = endpoint(config_.base_url,
                         fmt::format("/res/v1/web/search?q={}&count={}", common::percent_encode(query), count));
  request.headers.push_back(http::Header{"Accept", "application/json", false});
  // The only header in these tools that carries a key, and the only one whose last member is true.
  request.headers.push_back(http::Header{"X-Subscription-Token", config_.api_key, true});
  // The count is applied again to the reply, so a service that sends more hits than asked cannot
  // exceed it.
  return brave_hits(exchange(client_, std::move(request), "brave", true), count);
}

TavilySearchTool::TavilySearchTool(TavilyConfig config)
    : config_(std::move(config)), client_(api_client(config_.timeout, config_.base_url, config_.api_key)) {}

core::ToolSchema TavilySearchTool::schema() const {
  return search_schema("Search the public web via Tavily. Returns title, url, and snippet for the top results.");
}

Json TavilySearchTool::do_run(Json arguments) {
  const std::string query = query_of(arguments, "tavily_search");
  const std::size_t count = count_of(arguments);
  // The key travels in this body, so the URL and headers hold none of it.
  const Json body{{"api_key", config_.api_key},
                  {"max_results", count},
                  {"query", query},
                  {"search_depth", config_.search_depth}};
  return tavily_hits(post_json(client_, endpoint(config_.base_url, "/search"), body, "tavily"),
                     count);
}

TavilyExtractTool::TavilyExtractTool(TavilyConfig config)
    : config_(std::move(config)), client_(api_client(config_.timeout, config_.base_url, config_.api_key)) {}

core::ToolSchema TavilyExtractTool::schema() const {
  // Only urls is required. The forms do_run accepts are wider than this schema: it also takes a
  // single string.
  Json parameters = {
      {"type", "object"},
      {"properties",
       {{"urls",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "URLs to extract (1-20). Supply the URLs from web_search results."}}},
        {"extract_depth",
         {{"type", "string"},
          {"enum", {"basic", "advanced"}},
          {"description",
           "`basic` is faster/cheaper; `advanced` pulls more complete text for JS-heavy pages. Default: basic."}}}}},
      {"required", {"urls"}}};
  return core::ToolSchema{"web_extract",
                          "Fetch full article text from a list of URLs via Tavily /extract. Use after `web_search` "
                          "to read the top results rather than relying on snippets.",
                          std::move(parameters)};
}

Json TavilyExtractTool::do_run(Json arguments) {
  const Json* given = common::json_member(arguments, "urls");
  Json urls = Json::array();
  // Models sometimes pass one URL bare instead of in an array; it is treated as a list of one.
  if (given != nullptr && given->is_string()) {
    urls.push_back(*given);
  } else if (given != nullptr && given->is_array()) {
    for (const Json& url : *given) {
      // Elements that are not strings are skipped and do not count towards the cap. Two numbers
      // followed by 25 strings yield the first 20 strings, and the rest are dropped without an
      // error.
      if (url.is_string() && urls.size() < kMaxExtractUrls) urls.push_back(url);
    }
  } else {
    throw core::Error::invalid_input("tavily_extract: missing `urls` (expected array of strings)");
  }
  // Also reached by an array that held no string at all, such as [1, null], so the service is
  // never called with nothing to extract.
  if (urls.empty()) throw core::Error::invalid_input("tavily_extract: `urls` is empty");
  // Taken as the model gave it, without a check against the enum of the schema; an absent value
  // becomes "basic". The configured search_depth plays no part here.
  const std::string* depth = common::json_string(arguments, "extract_depth");
  const Json body{{"api_key", config_.api_key},
                  {"extract_depth", depth != nullptr ? *depth : "basic"},
                  {"urls", std::move(urls)}};
  return tavily_extract_result(
      post_json(client_, endpoint(config_.base_url, "/extract"), body, "tavily extract"));
}

// No key is passed, as this configuration has none.
DuckDuckGoSearchTool::DuckDuckGoSearchTool(DuckDuckGoConfig config)
    : config_(std::move(config)), client_(api_client(config_.timeout, config_.base_url)) {}

core::ToolSchema DuckDuckGoSearchTool::schema() const {
  return search_schema(
      "Search the public web via DuckDuckGo's Instant Answer API (no API key required). Best for definitions, "
      "encyclopedic queries, and disambiguation. For deep web search, prefer BraveSearch or TavilySearch.");
}

Json DuckDuckGoSearchTool::do_run(Json arguments) {
  const std::string query = query_of(arguments, "duckduckgo_search");
  const std::size_t count = count_of(arguments);
  http::Request request;
  request.method = "GET";
  // The count is not part of this URL; the limit takes effect only when duckduckgo_hits cuts the
  // reply down.
  request.url = endpoint(config_.base_url, fmt::format("/?q={}&format=json&no_html=1&no_redirect=1&skip_disambig=1",
                                                       common::percent_encode(query)));
  request.headers.push_back(http::Header{"user-agent", "tarnwick/0.1", false});
  // The last argument changes the wording for a body that could not be read: "ddg body: ..." where
  // the other tools say "decode". Malformed JSON still reads "ddg decode: ...".
  return duckduckgo_hits(exchange(client_, std::move(request), "ddg", false, "body"), count);
}

}  // namespace tarnwick::tools::search
