// The server's answer to each message, as a host reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/tool.hpp"
#include "tarnwick/mcp/server.hpp"
#include "tarnwick/runtime/semaphore.hpp"

namespace tarnwick::mcp {
namespace {

// Returns its arguments' "value" member, or fails when asked to; records
// what it was called with.
class ValueTool final : public core::Tool {
 public:
  core::ToolSchema schema() const override { return core::ToolSchema{"value", "", Json::object()}; }
  std::vector<std::string> seen;

 private:
  // The arguments are recorded before the failure check, so a call that throws is in `seen` too.
  // Anything but an object, such as null, skips the member lookups and yields null.
  Json do_run(Json arguments) override {
    seen.push_back(core::to_json_text(arguments));
    if (arguments.is_object() && arguments.contains("fail")) throw core::Error::invalid_input("asked to fail");
    return arguments.is_object() && arguments.contains("value") ? arguments["value"] : Json();
  }
};

// Replies are compared as whole texts, which works because their keys come out in alphabetical
// order. `value_or` turns a missing reply into a readable mismatch instead of a dereference of an
// empty optional.
TEST(AnswerLine, TheHostReadsThese) {
  auto tool = std::make_shared<ValueTool>();
  McpServerCore core({tool});
  // A string value becomes the text as it is, while another value is written as JSON first, so
  // {"a":1} appears with escaped quotes. A tool that throws still gives a result, marked isError,
  // whereas an unknown tool gives a JSON-RPC error. A notification method sent with an id is
  // answered with a null result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":1,"method":"tools/call","params":{"name":"value","arguments":{"value":"hi"}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}],"isError":false}})"},
      {R"({"id":2,"method":"tools/call","params":{"name":"value","arguments":{"value":{"a":1}}}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"a\":1}","type":"text"}],"isError":false}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"value","arguments":{"fail":1}}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"tool error: invalid input: asked to fail","type":"text"}],"isError":true}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"unknown tool `nope`"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"notifications/initialized"})", R"({"id":5,"jsonrpc":"2.0","result":null})"},
      {R"({"id":6,"method":"initialize"})",
       R"({"id":6,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tarnwick-mcp-server","version":"0.1.0"}}})"},
      {R"({"id":7,"method":"tools/list"})",
       R"({"id":7,"jsonrpc":"2.0","result":{"tools":[{"description":"","inputSchema":{},"name":"value"}]}})"},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(answer_line(core, line).value_or("<none>"), reply) << line;
  // Blank lines, a message without an id and arrays get no reply at all, not even an error for the
  // unknown method in the last one.
  for (const char* silent : {"", "   ", R"({"method":"ping"})", "[]", "[1,2]", R"([{"method":"nope"}])"}) {
    EXPECT_FALSE(answer_line(core, silent).has_value()) << silent;
  }
}

// The ids must not pass through a fixed-width number. 18446744073709551616 is one more than the
// largest unsigned 64-bit value, and a double would round the 30-digit id. Spaces around an id are
// not part of it and do not come back.
TEST(AnswerLine, IdsComeBackExactlyAsSent) {
  McpServerCore core({});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":123456789012345678901234567890,"method":"ping"})",
       R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
      {R"({"id": 18446744073709551616 ,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"method not found: nope"},"id":18446744073709551616,"jsonrpc":"2.0"})"},
      {R"({"id":18446744073709551615,"method":"ping"})", R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-7,"method":"ping"})", R"({"id":-7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a7","method":"ping"})", R"({"id":"a7","jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(answer_line(core, line).value_or("<none>"), reply) << line;
}

// Omitted arguments reach the tool as an empty object, but an explicit null stays null. Recording
// them as text keeps the two apart.
TEST(AnswerLine, ToolArgumentsArePassedAsSentOrEmpty) {
  auto tool = std::make_shared<ValueTool>();
  McpServerCore core({tool});
  answer_line(core, R"({"id":1,"method":"tools/call","params":{"name":"value"}})");
  answer_line(core, R"({"id":2,"method":"tools/call","params":{"name":"value","arguments":null}})");
  EXPECT_EQ(tool->seen, (std::vector<std::string>{"{}", "null"}));
}

// A HandlerError from either callback becomes code -32603, with a prefix that tells which step
// failed. The renderer here throws on every call, so the -32602 in the last case also shows that
// required arguments are checked before it runs.
TEST(AnswerLine, RenderersAndReadersReportTheirFailures) {
  McpServerCore core({});
  core.prompts.push_back(McpPrompt{"about", "", {{"topic", "", true}}, [](const Json&) -> std::vector<McpPromptMessage> {
                                     throw HandlerError("ValueError: no");
                                   }});
  core.resources.push_back(McpResource{"mem://x", "x", "", "text/plain", []() -> std::string {
                                         throw HandlerError("TypeError: bad");
                                       }});
  EXPECT_EQ(*answer_line(core, R"({"id":1,"method":"prompts/get","params":{"name":"about","arguments":{"topic":"t"}}})"),
            R"({"error":{"code":-32603,"message":"prompt render failed: ValueError: no"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(*answer_line(core, R"({"id":2,"method":"resources/read","params":{"uri":"mem://x"}})"),
            R"({"error":{"code":-32603,"message":"read failed: TypeError: bad"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(*answer_line(core, R"({"id":3,"method":"prompts/get","params":{"name":"about"}})"),
            R"({"error":{"code":-32602,"message":"missing required argument `topic`"},"id":3,"jsonrpc":"2.0"})");
}

// Returns a text larger than a pipe holds, counted against `budget` (one
// result at a time) the way the HTTP request tool counts its replies.
class HeldTool final : public core::Tool {
 public:
  // One mebibyte is well above the usual 64 KiB capacity of a Linux pipe, so writing a reply
  // blocks until the test reads.
  static constexpr std::size_t kResultBytes = std::size_t{1} << 20;
  core::ToolSchema schema() const override { return core::ToolSchema{"held", "", Json::object()}; }
  runtime::Semaphore budget{1};

 private:
  // The value is moved out and the hold dies with the temporary result, so a call through this
  // path is no longer counted once it returns.
  Json do_run(Json arguments) override { return std::move(*do_run_held(std::move(arguments)).value); }
  core::HeldResult do_run_held(Json arguments) override {
    // The permit is taken before the text is built, so a waiting call has not yet allocated its
    // megabyte. Moving it into the result makes it outlive this function. `arguments` must be an
    // object, as `value` throws on other types, and without "fill" the text is made of `?`.
    runtime::SemaphorePermit hold = budget.acquire();
    return core::HeldResult{Json(std::string(kResultBytes, arguments.value("fill", "?")[0])), std::move(hold)};
  }
};

// The first `count` lines that `fd` gives.
std::vector<std::string> read_lines(int fd, std::size_t count) {
  std::string text;
  char chunk[65536];
  // A read may end anywhere, so line feeds are counted over all the text so far. End of stream or
  // a read error stops the loop early, and the caller may then get fewer lines than it asked for.
  while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  std::vector<std::string> lines;
  // Only text closed by a line feed becomes a line: "a\nb\nc" gives a and b, and the unfinished c
  // is dropped.
  for (std::size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(ServeLines, AResultStaysCountedUntilItsReplyIsWritten) {
  auto tool = std::make_shared<HeldTool>();
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  // Serving runs on its own thread because it goes on until its input ends. The core shares the
  // tool with the test, which can therefore watch the same budget from outside.
  std::thread serving([&] { serve_lines(std::make_shared<const McpServerCore>(McpServerCore({tool})), input[0], output[1]); });
  const std::string calls =
      R"({"id":1,"method":"tools/call","params":{"name":"held","arguments":{"fill":"a"}}})"
      "\n"
      R"({"id":2,"method":"tools/call","params":{"name":"held","arguments":{"fill":"b"}}})"
      "\n";
  // Both calls together are far smaller than a pipe's capacity, so one write takes them whole
  // whether or not the server has started reading.
  ASSERT_EQ(::write(input[1], calls.data(), calls.size()), static_cast<ssize_t>(calls.size()));
  // Nothing is read yet: the first reply cannot be written out, so its
  // result still holds the budget and the second call waits for it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (tool->budget.waiter_count() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  // Exactly one waiter means the first call still holds the only permit while its reply is stuck
  // in the pipe. The deadline above makes a missing waiter fail here rather than spin forever.
  ASSERT_EQ(tool->budget.waiter_count(), 1u);
  // Draining the pipe lets the first reply finish, which frees the permit for the second call.
  // This has to come before the join, since the server could not end while blocked on a write.
  const std::vector<std::string> lines = read_lines(output[0], 2);
  ::close(input[1]);
  // Closing the write end of the input is what ends the serving loop. The server's own descriptors
  // are closed only after the join, so it never uses a closed one.
  serving.join();
  ::close(input[0]);
  ::close(output[1]);
  ::close(output[0]);
  // The count is back at its starting value of 1, so neither reply kept its permit.
  EXPECT_EQ(tool->budget.available_permits(), 1u);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    const Json reply = core::parse_json(line);
    // The expected letter is chosen by id, not by position, so the check does not depend on which
    // reply came first.
    const char fill = reply["id"] == 1 ? 'a' : 'b';
    EXPECT_EQ(reply["result"]["content"][0]["text"], std::string(HeldTool::kResultBytes, fill));
  }
}

}  // namespace
}  // namespace tarnwick::mcp
