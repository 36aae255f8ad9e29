// The server's answer to each message, as a host reads it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/tool.hpp"
#include "tarnwick/mcp/server.hpp"

namespace tarnwick::mcp {
namespace {

// Returns its arguments' "value" member, or fails when asked to; records
// what it was called with.
class ValueTool final : public core::Tool {
 public:
  core::ToolSchema schema() const override { return core::ToolSchema{"value", "", Json::object()}; }
  std::vector<std::string> seen;

 private:
  Json do_run(Json arguments) override {
    seen.push_back(core::to_json_text(arguments));
    if (arguments.is_object() && arguments.contains("fail")) throw core::Error::invalid_input("asked to fail");
    return arguments.is_object() && arguments.contains("value") ? arguments["value"] : Json();
  }
};

TEST(AnswerLine, TheHostReadsThese) {
  auto tool = std::make_shared<ValueTool>();
  McpServerCore core({tool});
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
  for (const char* silent : {"", "   ", R"({"method":"ping"})", "[]", "[1,2]", R"([{"method":"nope"}])"}) {
    EXPECT_FALSE(answer_line(core, silent).has_value()) << silent;
  }
}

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

TEST(AnswerLine, ToolArgumentsArePassedAsSentOrEmpty) {
  auto tool = std::make_shared<ValueTool>();
  McpServerCore core({tool});
  answer_line(core, R"({"id":1,"method":"tools/call","params":{"name":"value"}})");
  answer_line(core, R"({"id":2,"method":"tools/call","params":{"name":"value","arguments":null}})");
  EXPECT_EQ(tool->seen, (std::vector<std::string>{"{}", "null"}));
}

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

}  // namespace
}  // namespace tarnwick::mcp
