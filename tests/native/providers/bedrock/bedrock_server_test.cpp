// The Bedrock clients against the local fake of the service, which checks
// every signature as AWS does and answers 403 on a mismatch: exact requests on
// the wire, the failure mapping, and streams of real event-stream messages
// cut at random points.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_server_test.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/providers/bedrock/embeddings.hpp"

namespace tarnwick::providers::bedrock {
namespace {

using core::ChatStreamEvent;
using core::Json;
using core::Message;
using core::Role;
using testing::FakeServerTest;

const aws::AwsCredentials kKey{"AKIDFAKEBEDROCK", "fake/Secret+Key0123456789abcdefghijklmno", std::nullopt};
const aws::AwsCredentials kTemporary{"ASIAFAKEBEDROCK", "temporary/Secret+Key9876543210",
                                     "FwoGZXIvYXdzEFAKE//session=="};
const std::vector<Message> kHello = {Message::from_text(Role::kUser, "Hello")};

class BedrockServer : public FakeServerTest<"bedrock_server.py"> {
 protected:
  BedrockChatConfig config(std::string model_id = "anthropic.claude-3-haiku-20240307-v1:0",
                           aws::AwsCredentials credentials = kKey) const {
    BedrockChatConfig config;
    config.credentials = std::move(credentials);
    config.region = "us-east-1";
    config.model_id = std::move(model_id);
    config.endpoint_override = fake_->base_url();
    return config;
  }

  BedrockEmbeddingsConfig embeddings_config(std::string model_id, BedrockEmbeddingFormat format) const {
    BedrockEmbeddingsConfig config;
    config.credentials = kKey;
    config.region = "us-east-1";
    config.model_id = std::move(model_id);
    config.endpoint_override = fake_->base_url();
    config.dimensions = 3;
    config.format = format;
    return config;
  }

  static Json only_request() {
    const Json requests = fake_->requests();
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
};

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
  settings.on_request = std::make_shared<const common::OnRequestHook>([&](std::string_view model, const Json& body) {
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
    fake_->reset();
    auto odd = std::make_shared<BedrockConverseChat>(config(id));
    EXPECT_EQ(error_of([&] { odd->invoke(kHello, {}); }), "") << id;
    EXPECT_EQ(only_request()["path"], path);
  }
}

TEST_F(BedrockServer, SessionTokenIsSignedAndSent) {
  auto chat = std::make_shared<BedrockChat>(config("anthropic.claude-v2", kTemporary));
  EXPECT_EQ(chat->invoke(kHello, {}).message.text(), "Hello from the fake");
  const Json request = only_request();
  EXPECT_EQ(header(request, "x-amz-security-token"), "FwoGZXIvYXdzEFAKE//session==");
  EXPECT_NE(header(request, "authorization")
                .find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos);
}

TEST_F(BedrockServer, AWrongSecretIsRefusedAndNeverShown) {
  aws::AwsCredentials wrong = kKey;
  wrong.secret_access_key = "not-the-secret";
  auto chat = std::make_shared<BedrockChat>(config("anthropic.claude-v2", wrong));
  const std::string error = error_of([&] { chat->invoke(kHello, {}); });
  EXPECT_EQ(error,
            "provider error: 403 Forbidden: {\"message\": \"The request signature we calculated does not match the "
            "signature you provided.\"}");
  auto stream_chat = std::make_shared<BedrockConverseChat>(config("m", wrong));
  const std::string stream_error = error_of([&] { stream_chat->stream(kHello, {}); });
  EXPECT_EQ(stream_error.rfind("provider error: bedrock converse stream 403 Forbidden: ", 0), 0u) << stream_error;
  // A token that cannot be sent is refused before sending, by header name only.
  aws::AwsCredentials bad_token = kTemporary;
  bad_token.session_token = "secret-token\r\nX-Injected: 1";
  auto refused = std::make_shared<BedrockChat>(config("m", bad_token));
  const std::string token_error = error_of([&] { refused->invoke(kHello, {}); });
  EXPECT_EQ(token_error.rfind("provider error: send: ", 0), 0u) << token_error;
  EXPECT_EQ(fake_->requests().size(), 2u);
  for (const std::string& text : {error, stream_error, token_error}) {
    EXPECT_EQ(text.find("not-the-secret"), std::string::npos);
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(text.find(kKey.access_key_id), std::string::npos);
  }
}

TEST_F(BedrockServer, StatusFailures) {
  auto invoke = std::make_shared<BedrockChat>(config());
  auto converse = std::make_shared<BedrockConverseChat>(config());
  struct Case {
    Json reply;
    std::function<void()> call;
    std::string expected;
  };
  const Case cases[] = {
      {{{"status", 503}, {"body", "busy"}}, [&] { invoke->invoke(kHello, {}); },
       "provider error: 503 Service Unavailable: busy"},
      {{{"status", 429}, {"body", "slow"}, {"headers", {{"Retry-After", "7"}}}}, [&] { invoke->invoke(kHello, {}); },
       "rate limited (retry after 0ms)"},
      {{{"status", 503}, {"body", "busy"}}, [&] { converse->invoke(kHello, {}); },
       "provider error: 503 Service Unavailable: busy"},
      {{{"status", 429}, {"body", "slow"}}, [&] { converse->invoke(kHello, {}); }, "rate limited (retry after 0ms)"},
      {{{"status", 429}, {"body", "slow down"}}, [&] { invoke->stream(kHello, {}); },
       "provider error: bedrock stream 429 Too Many Requests: slow down"},
      {{{"status", 429}}, [&] { converse->stream(kHello, {}); },
       "provider error: bedrock converse stream 429 Too Many Requests: "},
      {{{"status", 200}, {"json", {{"content", "x"}}}}, [&] { invoke->invoke(kHello, {}); },
       "provider error: bedrock: missing content blocks"},
      {{{"status", 200}, {"json", {{"output", "x"}}}}, [&] { converse->invoke(kHello, {}); },
       "provider error: converse: missing output.message"},
      {{{"status", 200}, {"json", Json::object()}}, [&] { converse->invoke(kHello, {}); },
       "provider error: converse: missing output"},
  };
  for (const Case& item : cases) {
    fake_->script(Json::array({item.reply}));
    EXPECT_EQ(error_of(item.call), item.expected) << item.reply.dump();
  }
  fake_->script(Json::array({{{"status", 200}, {"body", "not json"}}}));
  EXPECT_EQ(error_of([&] { invoke->invoke(kHello, {}); }).rfind("provider error: decode: ", 0), 0u);
}

TEST_F(BedrockServer, UnusableOverrideFailsToSend) {
  BedrockChatConfig settings = config();
  settings.endpoint_override = "no-scheme-host/";
  auto chat = std::make_shared<BedrockChat>(settings);
  EXPECT_EQ(chat->client().endpoint().host, "no-scheme-host");
  EXPECT_EQ(error_of([&] { chat->invoke(kHello, {}); }).rfind("provider error: send: ", 0), 0u);
}

TEST_F(BedrockServer, StreamsDeliverEveryFragmentWhateverTheCuts) {
  for (const char* split : {"random", "bytes", "whole"}) {
    SCOPED_TRACE(split);
    fake_->script(Json::array({{{"chunks", Json::array({
                                     {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 10}}}}}},
                                     {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}},
                                     {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "lo"}}}},
                                     {{"type", "content_block_start"}, {"index", 1},
                                      {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "add"}}}},
                                     {{"type", "content_block_delta"}, {"index", 1},
                                      {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"a\":"}}}},
                                     {{"type", "content_block_delta"}, {"index", 1},
                                      {"delta", {{"type", "input_json_delta"}, {"partial_json", "1}"}}}},
                                     {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 5}}}},
                                 })},
                                 {"split", split}}}));
    auto chat = std::make_shared<BedrockChat>(config());
    std::unique_ptr<core::ChatEventStream> stream = chat->stream(kHello, {});
    const Collected collected = collect(*stream);
    EXPECT_EQ(collected.error, "");
    EXPECT_EQ(collected.text, "Hello");
    EXPECT_EQ(collected.deltas, 2u);
    ASSERT_EQ(collected.tool_deltas.size(), 2u);
    EXPECT_EQ(collected.tool_deltas[1], (ChatStreamEvent::ToolCallDelta{1, std::nullopt, std::nullopt, "1}"}));
    ASSERT_TRUE(collected.done);
    EXPECT_EQ(collected.done->finish_reason, core::FinishReason::kToolCalls);
    EXPECT_EQ(collected.done->usage, (core::Usage{10, 5, 15, 0, 0}));
    ASSERT_EQ(collected.done->message.tool_calls.size(), 1u);
    EXPECT_EQ(*collected.done->message.tool_calls[0].arguments, Json({{"a", 1}}));
    EXPECT_EQ(only_request()["path"], "/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke-with-response-stream");
    fake_->reset();
  }
}

TEST_F(BedrockServer, ConverseStreamFromTheFake) {
  auto chat = std::make_shared<BedrockConverseChat>(config("amazon.nova-lite-v1:0", kTemporary));
  std::unique_ptr<core::ChatEventStream> stream = chat->stream(kHello, {});
  const Collected collected = collect(*stream);
  EXPECT_EQ(collected.error, "");
  EXPECT_EQ(collected.text, "Hello from the fake");
  EXPECT_EQ(collected.deltas, 4u);
  ASSERT_TRUE(collected.done);
  EXPECT_EQ(collected.done->usage, (core::Usage{5, 4, 9, 0, 0}));
  EXPECT_EQ(collected.done->model, "amazon.nova-lite-v1:0");
  EXPECT_EQ(only_request()["path"], "/model/amazon.nova-lite-v1%3A0/converse-stream");
}

TEST_F(BedrockServer, StreamFailuresEndTheStreamAfterWhatCameBefore) {
  const Json hel = {{"chunk", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}}}};
  struct Case {
    Json reply;
    std::string expected;
  };
  const Case cases[] = {
      {{{"events", {hel, {{"headers", {{":message-type", "exception"}, {":event-type", "throttlingException"}}},
                          {"payload", {{"message", "slow"}}}}}}},
       "provider error: bedrock stream throttlingException: {\"message\": \"slow\"}"},
      {{{"events", {hel, hel}}, {"corrupt", 1}}, "provider error: event-stream parse: BadMessageCrc"},
      {{{"events", {hel, {{"headers", {{":event-type", "chunk"}}}, {"payload", "{\"p\":1}"}}}}},
       "provider error: chunk missing bytes"},
      {{{"events", {hel}}, {"raw_hex", "00000100"}, {"end", "cut"}}, "provider error: stream chunk: "},
  };
  auto chat = std::make_shared<BedrockChat>(config());
  for (const Case& item : cases) {
    fake_->script(Json::array({item.reply}));
    std::unique_ptr<core::ChatEventStream> stream = chat->stream(kHello, {});
    const Collected collected = collect(*stream);
    EXPECT_EQ(collected.text, "Hel") << item.reply.dump();
    EXPECT_EQ(collected.error.substr(0, item.expected.size()), item.expected);
    EXPECT_FALSE(collected.done.has_value());
  }
}

TEST_F(BedrockServer, TitanEmbeddingsKeepInputOrderUnderConcurrency) {
  BedrockEmbeddingsConfig settings = embeddings_config("amazon.titan-embed-text-v2:0", BedrockEmbeddingFormat::kTitan);
  settings.max_concurrency = 3;
  auto embedder = std::make_shared<BedrockEmbeddings>(settings);
  const std::vector<std::string> texts = {"a", "bbbb", "cc", "", "ddddddd", "eee", "ffffff"};
  const std::vector<core::Embedding> vectors = embedder->embed_documents(texts);
  ASSERT_EQ(vectors.size(), texts.size());
  for (std::size_t index = 0; index < texts.size(); ++index) {
    const float length = static_cast<float>(texts[index].size());
    EXPECT_EQ(vectors[index], (core::Embedding{length, length + 1, length + 2})) << index;
  }
  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), texts.size());
  EXPECT_EQ(requests[0]["path"], "/model/amazon.titan-embed-text-v2%3A0/invoke");
  EXPECT_EQ(requests[0]["body"], R"({"dimensions":3,"inputText":"a","normalize":true})");
  EXPECT_EQ(embedder->embed_query("xy"), (core::Embedding{2, 3, 4}));
  EXPECT_TRUE(embedder->embed_documents({}).empty());
  EXPECT_EQ(fake_->requests().size(), texts.size() + 1);
}

TEST_F(BedrockServer, TitanFailureComesAfterEveryRequestRan) {
  BedrockEmbeddingsConfig settings = embeddings_config("amazon.titan-embed-text-v1", BedrockEmbeddingFormat::kTitan);
  settings.max_concurrency = 0;
  auto embedder = std::make_shared<BedrockEmbeddings>(settings);
  fake_->script(Json::array({{{"json", {{"embedding", {1, "x", 2.5}}}}},
                               {{"status", 500}, {"body", "boom"}},
                               {{"json", {{"embedding", {3}}}}}}));
  const std::vector<std::string> texts = {"one", "two", "three"};
  EXPECT_EQ(error_of([&] { embedder->embed_documents(texts); }),
            "provider error: bedrock embed 500 Internal Server Error: boom");
  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Json::parse(requests[2]["body"].get<std::string>())["inputText"], "three");
  fake_->script(Json::array({{{"json", {{"embedding", {1, "x", 2.5}}}}}}));
  EXPECT_EQ(embedder->embed_query("q"), (core::Embedding{1.0f, 2.5f}));
  fake_->script(Json::array({{{"status", 429}}}));
  EXPECT_EQ(error_of([&] { embedder->embed_query("q"); }), "rate limited (retry after 0ms)");
}

TEST_F(BedrockServer, CohereEmbeddingsInOneRequest) {
  auto embedder = std::make_shared<BedrockEmbeddings>(
      embeddings_config("cohere.embed-english-v3", BedrockEmbeddingFormat::kCohere));
  const std::vector<std::string> texts = {"a", "bbb"};
  EXPECT_EQ(embedder->embed_documents(texts), (std::vector<core::Embedding>{{1, 0.5}, {3, 0.5}}));
  EXPECT_EQ(only_request()["body"], R"({"embedding_types":["float"],"input_type":"search_document","texts":["a","bbb"]})");
  fake_->reset();
  fake_->script(Json::array({{{"json", {{"embeddings", {{1}, {2}, {3}}}}}}}));
  // Three rows for one text would leave the caller guessing which is its own.
  EXPECT_EQ(error_of([&] { embedder->embed_query("q"); }), "provider error: cohere bedrock embed: 3 rows for 1 texts");
  EXPECT_EQ(Json::parse(only_request()["body"].get<std::string>())["input_type"], "search_query");
  fake_->script(Json::array({{{"json", {{"embeddings", Json::array()}}}}}));
  EXPECT_EQ(error_of([&] { embedder->embed_query("q"); }), "provider error: embed_query: empty result");
}

}  // namespace
}  // namespace tarnwick::providers::bedrock
