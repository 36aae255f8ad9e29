// The MCP peers' messages on arbitrary bytes: a line a host sends our
// server, and a message a server sends our client. No crash, leak or hang;
// the server answers every line with at most one line of JSON, and the
// client completes at most the one request a reply names, never from a
// message that carries a method, and a reply it reads straight from the
// text completes its request as the parse of the text would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

  // The client: a plain reply is read straight from its text, and must
  // say what the parse of it says.
  mcp::PendingRequests pending;
  std::vector<tarnwick::runtime::Future<std::string>> replies_of;
  for (std::uint64_t id = 0; id < 4; ++id) {
    tarnwick::runtime::Promise<std::string> promise;
    replies_of.push_back(promise.future());
    pending.slots.emplace(id, std::move(promise));
  }
  std::string owned(line);
  const std::optional<std::uint64_t> plain = mcp::complete_reply_taking_text(pending, owned);
  mcp::PendingRequests viewed;
  viewed.slots.emplace(plain.value_or(0), tarnwick::runtime::Promise<std::string>());
  if (mcp::complete_reply_in_place(viewed, line) != plain) std::abort();

  mcp::Json message;
  try {
    message = tarnwick::core::parse_json(line);
  } catch (const tarnwick::core::JsonError&) {
    if (plain) std::abort();  // taken as a reply, refused by the parse
    return 0;
  }
  if (plain) {
    if (!message.is_object() || message.contains("method") || message.contains("error")) std::abort();
    const mcp::Json& id = message["id"];
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() != *plain) std::abort();
    if (*plain < 4) {
      if (!owned.empty()) std::abort();  // the line's buffer went to the reply
      if (tarnwick::core::parse_json(replies_of[*plain].get()) != message["result"]) std::abort();
    } else if (owned != line) {
      std::abort();  // nobody waited: the line stays as it was
    }
    return 0;
  }
  if (owned != line) std::abort();
  int replies = 0;
  mcp::handle_incoming(pending, message, &count_reply, &replies);
  const bool carries_method = message.is_object() && message.contains("method");
  if (carries_method && pending.slots.size() != 4) std::abort();
  if (pending.slots.size() < 3) std::abort();
  if (replies > 1) std::abort();
  return 0;
}
