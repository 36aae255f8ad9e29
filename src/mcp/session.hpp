// What the session shares with its transports: the table of waiting
// requests and the handling of every message a peer sends.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tarnwick/mcp/client.hpp"
#include "tarnwick/runtime/future.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::mcp {

inline constexpr const char* kTraceTarget = "tarnwick_mcp";

struct PendingRequests {
  std::mutex mutex;  // short: never held across a wait
  // Each waiting request's reply: the JSON text of its "result" ("null"
  // when it has none).
  std::unordered_map<std::uint64_t, runtime::Promise<std::string>> slots;
  std::uint64_t next_id = 1;

  // Completes every waiting request with `error`.
  void fail_all(const McpError& error);
};

// Carries one message to the peer.
class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers `message` (compact JSON, no line end) before `deadline`.
  // Incoming messages that the exchange brings (an HTTP reply's events) are
  // handled (handle_incoming) before it returns, up to the reply to
  // `awaited_id` when the message is a request. Throws McpError; a deadline
  // that passes is McpError::timeout of `timeout`.
  virtual void send(const std::string& message, std::optional<std::uint64_t> awaited_id,
                    runtime::Deadline deadline, std::chrono::nanoseconds timeout) = 0;
};

// Sends a reply to a request the server made of us.
using ReplySender = void (*)(void* context, std::string reply);

// Handles one message from the peer: a reply completes its waiting request;
// a request of the server is answered through `reply` (ping with an empty
// result, anything else with "Method not found"); a notification is logged
// at debug level and dropped. A message with a "method" is never a reply.
void handle_incoming(PendingRequests& pending, const Json& message, ReplySender reply, void* context);

// Completes the request a plain reply answers, straight from its text: the
// result is checked as a parse checks it and kept as text, with no tree
// built. Returns the reply's id (whether or not a request still waited for
// it), or nullopt when the text is anything else (a server's request, an
// error, a reply with repeated members, malformed JSON): handle_incoming of
// its parse then decides.
std::optional<std::uint64_t> complete_reply_in_place(PendingRequests& pending, std::string_view text);
// The same for a message the caller owns: when a request waited for it, its
// buffer is handed over as the result (and `text` is left empty) rather
// than copied; otherwise `text` is unchanged.
std::optional<std::uint64_t> complete_reply_taking_text(PendingRequests& pending, std::string& text);

// The JSON-RPC reply to a server's request `id`.
std::string reply_to_server_request(const Json& id, const std::string& method);

// Reads a peer's JSON text (depth-limited); throws McpError::protocol with
// `prefix` before the reader's message.
Json parse_peer_json(std::string_view text, const char* prefix);

}  // namespace tarnwick::mcp
