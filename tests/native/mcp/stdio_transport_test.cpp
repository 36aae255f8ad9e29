// A stdio server's standard error reaches the trace log line by line, as
// the server wrote it; its notifications are logged and change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/trace_recorder.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/mcp/client.hpp"

namespace tarnwick::mcp {
namespace {

using namespace std::chrono_literals;

// Answers the handshake, logging around it, then exits: the last log line
// has no line feed and shows only once the stream ends.
constexpr const char* kLoggingServer =
    "printf 'first\\n\\n  spaced \\r\\n' >&2; printf 'bad \\377 byte\\n' >&2;"
    "read -r request; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}';"
    "read -r notification; printf 'last' >&2";

std::vector<std::string> wait_for_lines(const testing::TraceRecorder& recorder, std::string_view target,
                                        std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (recorder.lines_of(target).size() < count && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  return recorder.lines_of(target);
}

std::shared_ptr<McpClient> connect_shell(const char* script) {
  StdioOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return McpClient::connect_stdio(options);
}

TEST(StdioTransport, TracesEachLineOfTheServersStandardError) {
  const testing::TraceRecorder recorder;
  {
    const auto client = connect_shell(kLoggingServer);
  }
  EXPECT_EQ(wait_for_lines(recorder, "mcp::server_stderr", 5),
            (std::vector<std::string>{"DEBUG mcp::server_stderr first", "DEBUG mcp::server_stderr ",
                                      "DEBUG mcp::server_stderr   spaced ",
                                      "DEBUG mcp::server_stderr bad \xEF\xBF\xBD byte",
                                      "DEBUG mcp::server_stderr last"}));
}

// Answers the handshake, then reports progress twice before it answers the
// next request (id 2), as a server does for a long operation.
constexpr const char* kProgressServer =
    "read -r request; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'; read -r notification;"
    "read -r request;"
    "echo '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":1,\"total\":2,"
    "\"progressToken\":2}}';"
    "echo '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":2,\"total\":2,"
    "\"progressToken\":2}}';"
    "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"done\":true}}'; cat > /dev/null";

TEST(StdioTransport, ProgressNotificationsAreLoggedAndTheReplyStillCounts) {
  const testing::TraceRecorder recorder;
  const auto client = connect_shell(kProgressServer);
  EXPECT_EQ(core::to_json_text(client->request("tools/call", Json::object())), R"({"done":true})");
  const std::string ignored = R"(DEBUG tarnwick_mcp mcp: notification ignored method="notifications/progress")";
  EXPECT_EQ(wait_for_lines(recorder, "tarnwick_mcp", 2), (std::vector<std::string>{ignored, ignored}));
}

}  // namespace
}  // namespace tarnwick::mcp
