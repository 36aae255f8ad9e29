// The Model Context Protocol server: tools, prompts and resources answered
// to an MCP host over a pair of descriptors (normally our own standard
// input and output), one JSON text per line.
//
//   McpServerCore core(tools);
//   serve_lines(core, /*input=*/0, /*output=*/protocol_fd);  // core: a shared_ptr
//
// The host is a peer like any other: lines are capped, a malformed or
// oversized line is answered with a JSON-RPC error and serving goes on, and
// ids come back exactly as they were sent. Tool calls run concurrently, each
// as a task of its own, and their replies are written as they finish; every
// other message is answered in input order on the serving thread.
//
// Thread safety: a core does not change while it is served; renderers and
// readers may be called from the serving thread, tools from runtime workers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::core {
class Tool;
}  // namespace tarnwick::core

namespace tarnwick::mcp {

using Json = nlohmann::json;

// A renderer's or reader's failure: its text() is what the host reads,
// whole (what() ends at a NUL the text may hold, as a Python exception's can).
class HandlerError : public std::exception {
 public:
  explicit HandlerError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

struct McpPromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};

struct McpPromptMessage {
  std::string role;
  std::string text;
};

struct McpResource {
  std::string uri;
  std::string name;
  std::string description;
  std::string mime_type;
  // The resource's text; throws HandlerError.
  std::function<std::string()> reader;
};

struct McpPrompt {
  std::string name;
  std::string description;
  std::vector<McpPromptArgument> arguments;
  // The messages for the request's arguments; throws HandlerError.
  std::function<std::vector<McpPromptMessage>(const Json& arguments)> renderer;
};

struct McpServerCore {
  explicit McpServerCore(std::vector<std::shared_ptr<core::Tool>> tools) : tools(std::move(tools)) {}
  std::vector<std::shared_ptr<core::Tool>> tools;
  std::vector<McpResource> resources;
  std::vector<McpPrompt> prompts;
  std::string server_name = "tarnwick-mcp-server";
  std::string server_version = "0.1.0";
};

// The reply to one message, or nullopt for a notification. Runs a tool
// call on the calling thread.
std::optional<Json> mcp_dispatch(const McpServerCore& core, const Json& message);

// The reply to one input line (a message or a batch), or nullopt when none
// is due. A line that is not JSON gets -32700, one past `max_line_bytes`
// -32600, both with id null.
std::optional<std::string> answer_line(const McpServerCore& core, std::string_view line);

// Serves `input` until it ends, writing replies to `output`. Tool calls and
// batches run as tasks of their own, each Python call counted as blocked
// (so calls beyond the number of cores still run); other messages are
// answered in order as they are read. Replies made faster than the host
// reads them wait while kMaxQueuedReplyBytes of replies are queued, and a
// tool call's result stays counted where its tool counts it (its hold,
// core/tool.hpp) until its reply is written. Returns once the input has ended and
// every running tool call has replied. Throws std::system_error when reading
// or writing fails, runtime::Cancelled when the current token is cancelled
// (Ctrl-C from Python): calls that do not end within a quarter second of it
// are abandoned (they keep `core` alive) and their replies dropped.
void serve_lines(std::shared_ptr<const McpServerCore> core, int input, int output);

// The most bytes one input line may take.
inline constexpr std::size_t kMaxServerLineBytes = std::size_t{64} << 20;
// The reply bytes that may wait to be written at once; a reply longer than
// this waits until it is the only one.
inline constexpr std::size_t kMaxQueuedReplyBytes = std::size_t{64} << 20;

}  // namespace tarnwick::mcp
