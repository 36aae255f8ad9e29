// The classes of `tarnwick.tools` that reach the web: HttpRequestTool,
// WebFetchTool and WebhookTool. Each holds its native tool (tools/web) from
// construction on and never changes.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/bind.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::py::tools {

class HttpRequestTool {
 public:
  static const ClassDef& definition();
  static HttpRequestTool create(std::uint64_t timeout_s, std::optional<std::vector<std::string>> allowed_methods,
                                std::optional<std::vector<std::string>> allowed_hosts,
                                std::optional<std::vector<std::string>> allow_private);
  std::string name() const { return native_->name(); }
  std::string repr() const { return "HttpRequestTool()"; }
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  std::shared_ptr<core::Tool> native_;
};

class WebFetchTool {
 public:
  static const ClassDef& definition();
  static WebFetchTool create(std::uint64_t timeout_s, std::uint64_t default_max_chars,
                             std::optional<std::string> user_agent, bool strip_boilerplate,
                             std::optional<std::vector<std::string>> allow_private);
  std::string name() const { return native_->name(); }
  std::string repr() const { return "WebFetchTool()"; }
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  std::shared_ptr<core::Tool> native_;
};

class WebhookTool {
 public:
  static const ClassDef& definition();
  static WebhookTool create(std::string url, std::string preset, std::optional<std::string> name,
                            std::optional<std::string> description, std::uint64_t timeout_s);
  std::string name() const { return native_->name(); }
  std::string repr() const;
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  std::shared_ptr<core::Tool> native_;
};

}  // namespace tarnwick::py::tools
