// The classes of `tarnwick.tools` that search the web and read pages through
// outside services: BraveSearchTool, TavilySearchTool, TavilyExtractTool and
// DuckDuckGoSearchTool. Each holds its native tool (tools/search) from
// construction on and never changes; the repr shows no setting, so no key.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binding/bind.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::py::tools {

class BraveSearchTool {
 public:
  static const ClassDef& definition();
  static BraveSearchTool create(std::string api_key, std::optional<std::string> base_url, std::uint64_t timeout_s);
  std::string name() const { return native_->name(); }
  std::string repr() const { return "BraveSearchTool()"; }
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  std::shared_ptr<core::Tool> native_;
};

class TavilySearchTool {
 public:
  static const ClassDef& definition();
  static TavilySearchTool create(std::string api_key, std::optional<std::string> base_url, std::uint64_t timeout_s,
                                 std::string search_depth);
  std::string name() const { return native_->name(); }
  std::string repr() const { return "TavilySearchTool()"; }
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  std::shared_ptr<core::Tool> native_;
};

class TavilyExtractTool {
 public:
  static const ClassDef& definition();
  static TavilyExtractTool create(std::string api_key, std::optional<std::string> base_url, std::uint64_t timeout_s);
  std::string name() const { return native_->name(); }
  std::string repr() const { return "TavilyExtractTool()"; }
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  std::shared_ptr<core::Tool> native_;
};

class DuckDuckGoSearchTool {
 public:
  static const ClassDef& definition();
  static DuckDuckGoSearchTool create(std::optional<std::string> base_url, std::uint64_t timeout_s);
  std::string name() const { return native_->name(); }
  std::string repr() const { return "DuckDuckGoSearchTool()"; }
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  std::shared_ptr<core::Tool> native_;
};

}  // namespace tarnwick::py::tools
