// The Model Context Protocol client: one McpClient is one session with one
// MCP server, reached over a child process's standard streams or over
// Streamable HTTP. It numbers requests, routes each reply to its waiter by
// id, answers the few requests a server may send us, and turns the server's
// tools into ordinary tools.
//
//   auto client = McpClient::connect_stdio({.program = "my-server"});
//   for (auto& tool : client->tools()) agent_tools.push_back(tool);
//
// Everything a peer sends is taken as hostile: lines and bodies are capped,
// JSON is read with a depth limit, a message that carries a "method" is never
// taken as a reply, and every request has a deadline that starts when it is
// registered, so a peer that never reads, never answers or streams forever
// cannot hang a call.
//
// Thread safety: an McpClient is shared (std::shared_ptr) by the Python
// object, every tool made from it and every agent holding such a tool; any
// number of requests may be in flight at once from any threads. Calls block
// and observe the calling thread's current cancel token (Ctrl-C from Python).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarnwick/core/error.hpp"

namespace tarnwick::core {
class Tool;
}  // namespace tarnwick::core

namespace tarnwick::mcp {

using Json = nlohmann::json;

// The failure of a client operation. It leaves the client as the core
// error's Other variant carrying its own text ("other: transport: ..."), so
// callers and the Python boundary treat it like any core error; text() is
// the client's own wording ("transport: spawn: ...", "timeout after 30s").
class McpError : public core::Error {
 public:
  enum class Kind { kTransport, kProtocol, kServer, kTimeout };

  static McpError transport(const std::string& detail);
  static McpError protocol(const std::string& detail);
  static McpError server(std::int64_t code, const std::string& message);
  static McpError timeout(std::chrono::nanoseconds span);

  Kind mcp_kind() const noexcept { return mcp_kind_; }
  const std::string& mcp_text() const noexcept { return mcp_text_; }

 private:
  McpError(Kind kind, std::string text);
  Kind mcp_kind_;
  std::string mcp_text_;
};

// A span in its short form: "30s", "1.5s", "250ms", "0ns".
std::string format_span(std::chrono::nanoseconds span);

// One entry of a server's tool list.
struct McpToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  std::shared_ptr<const Json> input_schema;  // held unchanged
};

// How to start a server as a child process.
struct StdioOptions {
  std::string program;  // a bare name is searched on PATH once, before starting
  std::vector<std::string> args;
  // Passed on top of the minimal environment (HOME, PATH, USER, LANG, TERM of
  // ours); nothing else of our environment reaches the child.
  std::vector<std::pair<std::string, std::string>> env;
  // Those variables of ours as the caller read them (inherited_environment()),
  // PATH among them for the search; unset, they are read when connecting. A
  // binding reads them on its calling thread: a setenv of its interpreter's may
  // move the environment while a worker thread walks it.
  std::optional<std::vector<std::string>> inherited;
};

// The variables of our environment that a stdio server inherits, now, as
// "NAME=value" entries.
std::vector<std::string> inherited_environment();

// How to reach a server over Streamable HTTP.
struct HttpOptions {
  std::string url;
  // Sent with every POST, to the endpoint's origin only (never across a
  // redirect to another host): they usually carry credentials.
  std::vector<std::pair<std::string, std::string>> headers;
};

class Transport;
struct PendingRequests;

class McpClient : public std::enable_shared_from_this<McpClient> {
 public:
  // The time a handshake and, until changed, every request may take.
  static constexpr std::chrono::seconds kDefaultTimeout{30};
  // The most bytes one line or body of the peer may take.
  static constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
  // The most pages a tool listing follows before it gives up.
  static constexpr int kMaxToolPages = 1000;

  // Start the server and run the handshake. Throw McpError.
  static std::shared_ptr<McpClient> connect_stdio(const StdioOptions& options);
  static std::shared_ptr<McpClient> connect_http(const HttpOptions& options);

  McpClient(std::unique_ptr<Transport> transport, std::shared_ptr<PendingRequests> pending);
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // The time each request may take from its registration to its reply.
  // Only before the client is shared (the connect operations' caller).
  void set_timeout(std::chrono::nanoseconds timeout) noexcept { timeout_ = timeout; }
  std::chrono::nanoseconds timeout() const noexcept { return timeout_; }

  // Sends one request and returns its reply's "result" (null when absent).
  // Throws McpError.
  Json request(const std::string& method, Json params);
  // The same, the result as the JSON text the server sent (checked as a
  // parse checks it): a large reply then costs no tree of the general value.
  std::string request_text(const std::string& method, Json params);
  // Sends one notification. Throws McpError.
  void notify(const std::string& method, Json params);
  // The handshake; the connect operations run it.
  void initialize();

  // The server's tools, every page of them. Throws core::Error.
  std::vector<McpToolDescriptor> list_tools();
  // One remote tool per descriptor, each sharing this client.
  std::vector<std::shared_ptr<core::Tool>> tools();
  // The raw "tools/call" result, whatever "isError" says. Throws core::Error.
  Json call_tool(const std::string& name, Json arguments);
  // The same as the JSON text the server sent.
  std::string call_tool_text(const std::string& name, Json arguments);

 private:
  std::unique_ptr<Transport> transport_;
  std::shared_ptr<PendingRequests> pending_;
  std::chrono::nanoseconds timeout_ = kDefaultTimeout;
};

}  // namespace tarnwick::mcp
