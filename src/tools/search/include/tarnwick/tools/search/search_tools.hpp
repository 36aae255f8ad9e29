// Web search and page extraction for an agent, each over one outside
// service: Brave Search, Tavily (search and extract) and the DuckDuckGo
// Instant Answer API. The three search tools share the tool name
// "web_search", one argument schema and one result shape
// ({"results": [{"title", "url", "snippet"}, ...]}), so any one of them can
// stand in for another in an agent's tool list.
//
// The base URL is the application's own choice and is trusted; the API
// clients follow no redirect (a key must never reach another host), bound
// every reply body, and keep the key out of every error text.
//
// Construction contacts nothing; it fails only when the HTTP client cannot be
// built (core::Error other "http build: {detail}"). A tool is immutable and
// may run on any number of threads at once; each run sends one request and
// never retries.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "tarnwick/core/tool.hpp"
#include "tarnwick/service/client.hpp"

namespace tarnwick::tools::search {

// Reply bodies a search or extract call reads at most; past it the call fails
// as an undecodable reply.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

struct BraveSearchConfig {
  std::string api_key;
  std::string base_url;  // the root of the API host; trailing "/" are ignored
  std::chrono::seconds timeout{20};
};

struct TavilyConfig {
  std::string api_key;  // sent in the JSON body, as the service expects
  std::string base_url;
  std::string search_depth = "basic";  // passed on unchecked; unused by extraction
  std::chrono::seconds timeout{30};
};

struct DuckDuckGoConfig {
  std::string base_url;
  std::chrono::seconds timeout{20};
};

// The hits of a reply, at most `count` of them, as the result object
// {"results": [...]}. A reply of any other shape gives fewer hits or none.
core::Json brave_hits(const core::Json& reply, std::size_t count);
core::Json tavily_hits(const core::Json& reply, std::size_t count);
core::Json duckduckgo_hits(const core::Json& reply, std::size_t count);
// An extract reply as {"failed_results": [{"error", "url"}], "results": [{"content", "url"}]}.
core::Json tavily_extract_result(const core::Json& reply);

class BraveSearchTool final : public core::Tool {
 public:
  explicit BraveSearchTool(BraveSearchConfig config);
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const BraveSearchConfig config_;
  const service::Client client_;
};

class TavilySearchTool final : public core::Tool {
 public:
  explicit TavilySearchTool(TavilyConfig config);
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const TavilyConfig config_;
  const service::Client client_;
};

// "web_extract": the full text of up to 20 pages through Tavily's /extract.
class TavilyExtractTool final : public core::Tool {
 public:
  explicit TavilyExtractTool(TavilyConfig config);
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const TavilyConfig config_;
  const service::Client client_;
};

class DuckDuckGoSearchTool final : public core::Tool {
 public:
  explicit DuckDuckGoSearchTool(DuckDuckGoConfig config);
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const DuckDuckGoConfig config_;
  const service::Client client_;
};

}  // namespace tarnwick::tools::search
