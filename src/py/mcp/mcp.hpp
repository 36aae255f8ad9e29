// The classes of `tarnwick.mcp`: the client (`McpClient`), one remote tool
// (`McpTool`) and the server (`McpServer`). Each object holds a shared
// handle to its native object and nothing that changes.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/bind.hpp"
#include "tarnwick/core/tool.hpp"
#include "tarnwick/mcp/client.hpp"
#include "tarnwick/mcp/server.hpp"

namespace tarnwick::py::mcp {

inline constexpr const char kModule[] = "tarnwick.mcp";

class McpTool {
 public:
  explicit McpTool(std::shared_ptr<core::Tool> native) noexcept : native_(std::move(native)) {}
  static const ClassDef& definition();
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }
  std::string name() const { return native_->schema().name; }
  std::string description() const { return native_->schema().description; }
  std::string repr() const;

 private:
  std::shared_ptr<core::Tool> native_;
};

class McpClient {
 public:
  // `over_process`: connected to a child process (connect_stdio), not an endpoint.
  McpClient(std::shared_ptr<tarnwick::mcp::McpClient> native, bool over_process) noexcept
      : native_(std::move(native)), over_process_(over_process) {}
  static const ClassDef& definition();

  static McpClient connect_stdio(std::string program, std::optional<std::optional<std::vector<std::string>>> args,
                                 std::uint64_t timeout_s, std::optional<Dict> env);
  static McpClient connect_http(std::string url, std::optional<Dict> headers, std::uint64_t timeout_s);
  Object list_tools() const;
  std::vector<McpTool> tools() const;
  Object call_tool(std::string name, const Dict& args) const;
  // The awaitable twins: the same exchanges on the runtime.
  static Object aconnect_stdio(std::string program, std::optional<std::optional<std::vector<std::string>>> args,
                               std::uint64_t timeout_s, std::optional<Dict> env);
  static Object aconnect_http(std::string url, std::optional<Dict> headers, std::uint64_t timeout_s);
  Object alist_tools() const;
  Object acall_tool(std::string name, const Dict& args) const;
  std::string repr() const { return "McpClient()"; }
  // What a pickle refuses for: the live process or connection it holds.
  const char* holds_live() const noexcept { return over_process_ ? "process" : "connection"; }

 private:
  std::shared_ptr<tarnwick::mcp::McpClient> native_;
  bool over_process_;
};

class McpServer {
 public:
  static const ClassDef& definition();
  static McpServer create(const List& tools, std::optional<List> resources, std::optional<List> prompts,
                          std::string server_name, std::string server_version);
  void serve_stdio() const;
  std::string repr() const;

 private:
  explicit McpServer(std::shared_ptr<const tarnwick::mcp::McpServerCore> core) noexcept : core_(std::move(core)) {}
  std::shared_ptr<const tarnwick::mcp::McpServerCore> core_;
};

}  // namespace tarnwick::py::mcp
