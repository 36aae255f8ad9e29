// The MCP peers' messages on arbitrary bytes: a line a host sends our
// server, and a message a server sends our client. No crash, leak or hang;
// the server answers every line with at most one line of JSON, and the
// client completes at most the one request a reply names, never from a
// message that carries a method.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/mcp/server.hpp"

namespace mcp = tarnwick::mcp;

namespace {

void count_reply(void* context, std::string reply) {
  (void)tarnwick::core::parse_json(reply);  // our own answers are always JSON
  ++*static_cast<int*>(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  static const mcp::McpServerCore core({});
  if (std::optional<std::string> reply = mcp::answer_line(core, line)) {
    if (reply->find('\n') != std::string::npos) std::abort();
    (void)tarnwick::core::parse_json(*reply);
  }

  mcp::Json message;
  try {
    message = tarnwick::core::parse_json(line);
  } catch (const tarnwick::core::JsonError&) {
    return 0;
  }
  mcp::PendingRequests pending;
  for (std::uint64_t id = 0; id < 4; ++id) pending.slots.emplace(id, tarnwick::runtime::Promise<mcp::Json>());
  int replies = 0;
  mcp::handle_incoming(pending, message, &count_reply, &replies);
  const bool carries_method = message.is_object() && message.contains("method");
  if (carries_method && pending.slots.size() != 4) std::abort();
  if (pending.slots.size() < 3) std::abort();
  if (replies > 1) std::abort();
  return 0;
}
