// The Bedrock clients against the local fake of the service, which checks
// every signature as AWS does and answers 403 on a mismatch: exact requests on
// the wire, the failure mapping, and streams of real event-stream messages
// cut at random points.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fake_server_process.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/providers/bedrock/embeddings.hpp"

namespace tarnwick::providers::bedrock {
namespace {

using core::ChatStreamEvent;
using core::Json;
using core::Message;
using core::Role;
using testing::FakeServerProcess;

const aws::AwsCredentials kKey{"AKIDFAKEBEDROCK", "fake/Secret+Key0123456789abcdefghijklmno", std::nullopt};
const aws::AwsCredentials kTemporary{"ASIAFAKEBEDROCK", "temporary/Secret+Key9876543210",
                                     "FwoGZXIvYXdzEFAKE//session=="};
const std::vector<Message> kHello = {Message::from_text(Role::kUser, "Hello")};

class BedrockServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeServerProcess("bedrock_server.py"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->reset(); }

  BedrockChatConfig config(std::string model_id = "anthropic.claude-3-haiku-20240307-v1:0",
                           aws::AwsCredentials credentials = kKey) const {
    BedrockChatConfig config;
    config.credentials = std::move(credentials);
    config.region = "us-east-1";
    config.model_id = std::move(model_id);
    config.endpoint_override = server_->base_url();
    return config;
  }

  BedrockEmbeddingsConfig embeddings_config(std::string model_id, BedrockEmbeddingFormat format) const {
    BedrockEmbeddingsConfig config;
    config.credentials = kKey;
    config.region = "us-east-1";
    config.model_id = std::move(model_id);
    config.endpoint_override = server_->base_url();
    config.dimensions = 3;
    config.format = format;
    return config;
  }

  static Json only_request() {
    const Json requests = server_->requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? Json() : requests[0];
  }

  static std::string header(const Json& request, std::string_view name) {
    for (const Json& pair : request["headers"]) {
      std::string lower = pair[0];
      for (char& character : lower) character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
      if (lower == name) return pair[1];
    }
    return "<absent>";
  }

  static FakeServerProcess* server_;
};

FakeServerProcess* BedrockServer::server_ = nullptr;

template <typename Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const core::Error& error) {
    return error.what();
  }
  return "";
}

struct Collected {
  std::string text;
  std::vector<ChatStreamEvent::ToolCallDelta> tool_deltas;
  std::optional<core::ChatResponse> done;
  std::string error;
  std::size_t deltas = 0;
};

Collected collect(core::ChatEventStream& stream) {
  Collected collected;
  while (true) {
    std::optional<core::ChatStreamItem> item = stream.next_item();
    if (!item) break;
    if (const auto* error = std::get_if<core::Error>(&*item)) {
      collected.error = error->what();
      continue;
    }
    const auto& event = std::get<ChatStreamEvent>(*item);
    if (const auto* delta = event.get_if<ChatStreamEvent::Delta>()) {
      collected.text += delta->text;
      ++collected.deltas;
    } else if (const auto* tool = event.get_if<ChatStreamEvent::ToolCallDelta>()) {
      collected.tool_deltas.push_back(*tool);
    } else {
      EXPECT_FALSE(collected.done.has_value()) << "a second Done";
      collected.done = event.get_if<ChatStreamEvent::Done>()->response;
    }
  }
  return collected;
}

TEST_F(BedrockServer, InvokeSendsASignedRequestToTheEncodedModelPath) {
  int hook_calls = 0;
  BedrockChatConfig settings = config();
  settings.on_request = std::make_shared<const http::OnRequestHook>([&](std::string_view model, const Json& body) {
    ++hook_calls;
    EXPECT_EQ(model, "anthropic.claude-3-haiku-20240307-v1:0");
    EXPECT_EQ(body["max_tokens"], 4096);
  });
  auto chat = std::make_shared<BedrockChat>(settings);
  const core::ChatResponse response = chat->invoke(kHello, {});
  EXPECT_EQ(response.message.text(), "Hello from the fake");
  EXPECT_EQ(response.model, "anthropic.claude-3-haiku-20240307-v1:0");
  EXPECT_EQ(response.usage, (core::Usage{5, 4, 9, 0, 0}));
  EXPECT_EQ(hook_calls, 1);
  const Json request = only_request();
  EXPECT_FALSE(request.contains("signature_error")) << request.dump();
  EXPECT_EQ(request["path"], "/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke");
  EXPECT_EQ(request["body"],
            R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[{"content":[{"text":"Hello","type":"text"}],"role":"user"}]})");
  EXPECT_EQ(header(request, "content-type"), "application/json");
  EXPECT_EQ(header(request, "x-amz-security-token"), "<absent>");
  EXPECT_NE(header(request, "authorization").find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
}

TEST_F(BedrockServer, ModelIdsThatAreArnsStayOneSegment) {
  const std::string arn = "arn:aws:bedrock:us-east-1:123456789012:inference-profile/us.anthropic.claude-v2:1";
  auto chat = std::make_shared<BedrockConverseChat>(config(arn));
  EXPECT_EQ(chat->invoke(kHello, {}).message.text(), "Hello from the fake");
  const Json request = only_request();
  EXPECT_EQ(request["path"],
            "/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A123456789012%3Ainference-profile%2Fus.anthropic.claude-v2%3A1/converse");
  // Ids that would read as dot segments, a query or a fragment stay inside
  // their one segment, and are signed as sent.
  const std::pair<std::string, std::string> odd_ids[] = {
      {"..", "/model/%2E%2E/converse"},
      {"a?b=1#c", "/model/a%3Fb%3D1%23c/converse"},
      {"\xc3\xa9/../x", "/model/%C3%A9%2F..%2Fx/converse"},
  };
  for (const auto& [id, path] : odd_ids) {
    server_->reset();
    auto odd = std::make_shared<BedrockConverseChat>(config(id));
    EXPECT_EQ(error_of([&] { odd->invoke(kHello, {}); }), "") << id;
    EXPECT_EQ(only_request()["path"], path);
  }
}

}  // namespace
}  // namespace tarnwick::providers::bedrock
