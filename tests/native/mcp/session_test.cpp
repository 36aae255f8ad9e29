// The session's reading of what a server sends: which messages complete
// which request, with what, and which are answered instead.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::mcp {
namespace {

using namespace std::chrono_literals;

// A span is written in the largest unit that gives at least 1, with a fraction only where needed
// and no trailing zeros: 1500ms becomes 1.5s and 1001ms becomes 1.001s, but 250ms stays in
// milliseconds. Zero falls to the smallest unit.
TEST(FormatSpan, ShortForms) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {30s, "30s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {0ns, "0ns"}, {1us, "1µs"}, {1001ms, "1.001s"}, {7ns, "7ns"},
  };
  for (const auto& [span, text] : cases) EXPECT_EQ(format_span(span), text) << text;
}

struct Sent {
  std::vector<std::string> replies;
};

// `context` must point to a live Sent, because the cast is unchecked. outcomes_after passes the
// address of its caller's object.
void record(void* context, std::string reply) { static_cast<Sent*>(context)->replies.push_back(std::move(reply)); }

// Feeds one message to a table waiting for ids 1 to 3; returns how each
// request ended ("value <json>", "error <text>" or "waiting").
std::vector<std::string> outcomes_after(const std::string& text, Sent& sent) {
  PendingRequests pending;
  std::vector<runtime::Future<std::string>> futures;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    runtime::Promise<std::string> promise;
    // The future is taken before the promise moves into the table. Futures are stored in id order,
    // so outcome 0 belongs to request 1.
    futures.push_back(promise.future());
    pending.slots.emplace(id, std::move(promise));
  }
  // As a standard-streams client reads a line: a plain reply straight from
  // the line's own buffer, anything else through the parse of it unchanged.
  std::string line = text;
  // The path taken shows in the result's text: `[1, "]"]` keeps its inner space because it is cut
  // from the line, while parsing and writing it again would lose the space. On false the line must
  // be intact, as it is parsed next.
  if (!complete_reply_taking_text(pending, line)) {
    core::Json message = core::parse_json(line);
    handle_incoming(pending, message, &record, &sent);
  }
  std::vector<std::string> outcomes;
  for (auto& future : futures) {
    // `get` is called only on a finished future, so an unanswered request is listed as waiting
    // instead of stalling the test.
    if (!future.is_ready()) {
      outcomes.push_back("waiting");
      continue;
    }
    try {
      outcomes.push_back("value " + future.get());
    } catch (const McpError& error) {
      outcomes.push_back(std::string("error ") + error.mcp_text());
    }
  }
  return outcomes;
}

TEST(HandleIncoming, RepliesCompleteTheirRequestOnly) {
  // A reply with no result counts as null. The mere presence of "error" beats a result, even when
  // it is null, and a code that is missing, fractional, text or too large becomes -1:
  // 9223372036854775808 is one past the signed 64-bit maximum. Ids match as integers only, so "1",
  // -1 and 1.0 complete nothing, and neither does the unlisted 9.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"jsonrpc":"2.0","id":2,"result":{"a":1}})", {"waiting", "value {\"a\":1}", "waiting"}},
      {R"({"id":3})", {"waiting", "waiting", "value null"}},
      {R"( {"id":3, "result" : [1, "]"] } )", {"waiting", "waiting", "value [1, \"]\"]"}},
      {R"({"id":2,"error":null})", {"waiting", "error server error -1: ", "waiting"}},
      {R"({"id":1,"error":{"code":-32601,"message":"nope"},"result":1})", {"error server error -32601: nope", "waiting", "waiting"}},
      {R"({"id":1,"error":{"code":1.5}})", {"error server error -1: ", "waiting", "waiting"}},
      {R"({"id":1,"error":{"code":"x"}})", {"error server error -1: ", "waiting", "waiting"}},
      {R"({"id":1,"error":{"code":9223372036854775808}})", {"error server error -1: ", "waiting", "waiting"}},
      {R"({"id":"1","result":1})", {"waiting", "waiting", "waiting"}},
      {R"({"id":-1,"result":1})", {"waiting", "waiting", "waiting"}},
      {R"({"id":1.0,"result":1})", {"waiting", "waiting", "waiting"}},
      {R"({"id":9,"result":1})", {"waiting", "waiting", "waiting"}},
      {R"([{"id":1,"result":1}])", {"waiting", "waiting", "waiting"}},
  };
  for (const auto& [text, expected] : cases) {
    Sent sent;
    EXPECT_EQ(outcomes_after(text, sent), expected) << text;
    // A message that matches no request is dropped in silence, with nothing sent back to the
    // server.
    EXPECT_TRUE(sent.replies.empty()) << text;
  }
}

// A "method" member makes the message a request whatever its id, so id 1 here is the server's own
// number and request 1 goes on waiting. A method that is not a string is answered as unknown.
// Without an id there is nothing to answer.
TEST(HandleIncoming, ServerRequestsAreAnsweredEvenWithAnIdWeWaitFor) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"s-1","method":"sampling/createMessage","params":{}})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"s-1","jsonrpc":"2.0"})"},
      {R"({"id":2,"method":7})", R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})"},
  };
  for (const auto& [text, reply] : cases) {
    Sent sent;
    EXPECT_EQ(outcomes_after(text, sent), (std::vector<std::string>{"waiting", "waiting", "waiting"})) << text;
    EXPECT_EQ(sent.replies, std::vector<std::string>{reply}) << text;
  }
  Sent sent;
  EXPECT_EQ(outcomes_after(R"({"method":"notifications/progress","params":{}})", sent),
            (std::vector<std::string>{"waiting", "waiting", "waiting"}));
  EXPECT_TRUE(sent.replies.empty());
}

// `what()` carries the "other: " prefix of the core error, unlike `mcp_text()`, which
// outcomes_after compares without it. The timeout text uses the short span form.
TEST(McpError, ReadsAsTheCoreErrorsOtherVariant) {
  const McpError error = McpError::transport("spawn: No such file or directory (os error 2)");
  EXPECT_STREQ(error.what(), "other: transport: spawn: No such file or directory (os error 2)");
  EXPECT_EQ(error.kind(), core::ErrorKind::kOther);
  EXPECT_STREQ(McpError::timeout(30s).what(), "other: timeout after 30s");
}

}  // namespace
}  // namespace tarnwick::mcp
