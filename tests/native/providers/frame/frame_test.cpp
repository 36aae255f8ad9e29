// What every provider does alike, checked across all of them against one
// plain fake: the debug event of each call, credentials kept out of error
// texts when a service echoes the request, and embedding rows that must
// match the texts sent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_server_test.hpp"
#include "support/provider_calls.hpp"
#include "support/trace_recorder.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/anthropic/chat.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"
#include "tarnwick/providers/bedrock/embeddings.hpp"
#include "tarnwick/providers/cohere/chat.hpp"
#include "tarnwick/providers/cohere/embeddings.hpp"
#include "tarnwick/providers/gemini/chat.hpp"
#include "tarnwick/providers/gemini/embeddings.hpp"
#include "tarnwick/providers/jina/embeddings.hpp"
#include "tarnwick/providers/openai/chat.hpp"
#include "tarnwick/providers/openai/embeddings.hpp"
#include "tarnwick/providers/openai/responses.hpp"
#include "tarnwick/providers/voyage/embeddings.hpp"

namespace tarnwick::providers {
namespace {

using core::Json;
using core::Message;
using core::Role;
using testing::error_of;
using testing::FakeServerTest;
using testing::TraceRecorder;

// The credentials are long, distinctive strings because the tests search whole log lines and error
// texts for them; a short or common word could match by chance.
constexpr char kKey[] = "sk-frame-secret-0123";
constexpr char kSecondSecret[] = "org-frame-secret-4567";
// The case tables dereference `session_token`, so it has to stay set here.
const aws::AwsCredentials kAws{"AKIDFRAMESECRET01", "aws-secret-frame-89", "aws-session-frame-token"};
const std::vector<Message> kHello = {Message::from_text(Role::kUser, "Hello")};

using FrameTest = FakeServerTest<"http_fake.py">;

// One row per chat client and way of signing in. The tests below run the same steps on each row,
// so a new client is covered by adding a row to `chat_cases`.
struct ChatCase {
  std::string provider;
  // Gets the address of the running fake, which is known only inside a test, so the model is built
  // there and not in the table.
  std::function<std::shared_ptr<core::ChatModel>(const std::string& base_url)> make;
  // The name by which TraceRecorder's lines are filtered for this provider. Clients of one
  // provider share it.
  std::string target;
  std::string invoke_event;  // the line TraceRecorder keeps
  std::string stream_event;  // "" when a stream emits none
  // Each value here must be absent from the debug lines and from the error texts.
  std::vector<std::string> secrets;
  // When false, the tests skip the streaming half of the case. It defaults to true, so only the
  // row that opts out has to name it.
  bool streams = true;
};

std::vector<ChatCase> chat_cases() {
  using namespace std::string_literals;
  // Rows are filled by position, in the order of the fields of ChatCase. An empty fifth entry
  // means that opening a stream adds no debug line.
  return {
      {"anthropic",
       [](const std::string& base) {
         anthropic::AnthropicChatConfig config;
         config.api_key = kKey;
         config.base_url = base + "/v1";
         config.model = "claude-t";
         return std::make_shared<anthropic::AnthropicChat>(config);
       },
       "tarnwick_providers_anthropic", "DEBUG tarnwick_providers_anthropic anthropic invoke model=claude-t", "",
       {kKey}},
      {"gemini key",
       [](const std::string& base) {
         gemini::GeminiChatConfig config;
         config.auth = gemini::GeminiAuth::api_key(kKey);
         config.base_url = base;
         config.model = "gemini-t";
         return std::make_shared<gemini::GeminiChat>(config);
       },
       "tarnwick_providers_gemini", "DEBUG tarnwick_providers_gemini gemini invoke model=gemini-t", "", {kKey}},
      {"gemini vertex",
       [](const std::string& base) {
         gemini::GeminiChatConfig config;
         // The same key is passed here as the last argument of the vertex form, so the row checks
         // that this way of signing in hides it as well.
         config.auth = gemini::GeminiAuth::vertex("proj", "loc", kKey);
         config.base_url = base;
         config.model = "gemini-v";
         return std::make_shared<gemini::GeminiChat>(config);
       },
       "tarnwick_providers_gemini", "DEBUG tarnwick_providers_gemini gemini invoke model=gemini-v", "", {kKey}},
      {"cohere",
       [](const std::string& base) {
         cohere::CohereChatConfig config;
         config.api_key = kKey;
         config.base_url = base;
         config.model = "command-t";
         return std::make_shared<cohere::CohereChat>(config);
       },
       "tarnwick_providers_cohere", "DEBUG tarnwick_providers_cohere cohere invoke model=command-t", "", {kKey}},
      {"openai",
       [](const std::string& base) {
         openai::OpenAIChatConfig config;
         config.api_key = kKey;
         // The organization counts as a secret too: it is listed next to the key, so an echo that
         // shows it fails the test.
         config.organization = kSecondSecret;
         config.base_url = base + "/v1";
         config.model = "gpt-t";
         return std::make_shared<openai::OpenAIChat>(config);
       },
       "tarnwick_providers_openai", "DEBUG tarnwick_providers_openai openai invoke model=gpt-t", "",
       {kKey, kSecondSecret}},
      {"openai responses",
       [](const std::string& base) {
         // Shares its target with the row above; the two are told apart by the event text, which
         // has `responses` in it here. The closing `false` leaves out the streaming checks.
         openai::OpenAIResponsesConfig config;
         config.api_key = kKey;
         config.organization = kSecondSecret;
         config.base_url = base + "/v1";
         config.model = "gpt-r";
         return std::make_shared<openai::OpenAIResponses>(config);
       },
       "tarnwick_providers_openai", "DEBUG tarnwick_providers_openai openai responses invoke model=gpt-r", "",
       {kKey, kSecondSecret}, false},
      {"bedrock invoke",
       [](const std::string& base) {
         bedrock::BedrockChatConfig config;
         config.credentials = kAws;
         config.region = "us-east-1";
         config.model_id = "anthropic.t";
         config.endpoint_override = base;
         return std::make_shared<bedrock::BedrockChat>(config);
       },
       "tarnwick_providers_bedrock", "DEBUG tarnwick_providers_bedrock bedrock invoke model=anthropic.t host=127.0.0.1:",
       "DEBUG tarnwick_providers_bedrock bedrock stream model=anthropic.t",
       {kAws.access_key_id, kAws.secret_access_key, *kAws.session_token}},
      {"bedrock converse",
       [](const std::string& base) {
         // Same settings as the row above except for the model, but built as BedrockConverseChat,
         // whose events say `converse`.
         bedrock::BedrockChatConfig config;
         config.credentials = kAws;
         config.region = "us-east-1";
         config.model_id = "meta.t";
         config.endpoint_override = base;
         return std::make_shared<bedrock::BedrockConverseChat>(config);
       },
       "tarnwick_providers_bedrock",
       "DEBUG tarnwick_providers_bedrock bedrock converse invoke model=meta.t host=127.0.0.1:",
       "DEBUG tarnwick_providers_bedrock bedrock converse stream model=meta.t",
       {kAws.access_key_id, kAws.secret_access_key, *kAws.session_token}},
  };
}

void expect_no_secret(const std::string& text, const std::vector<std::string>& secrets, const std::string& provider) {
  // The check does not stop at the first hit, so one run reports each leaked value. An empty
  // string in `secrets` would be found in every text and fail the check, so lists must hold real
  // values only.
  for (const std::string& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << provider << " leaks " << secret << " in: " << text;
  }
}

// One debug event per whole call (after the body is built, before anything
// is sent), one per stream only where the service's client has one; the
// fields never carry a credential.
TEST_F(FrameTest, EachCallEmitsItsProvidersDebugEvent) {
  for (const ChatCase& item : chat_cases()) {
    SCOPED_TRACE(item.provider);
    const auto model = item.make(fake_->base_url());
    // A new recorder for each case, so the line counts below start from zero and do not include
    // events of earlier providers.
    TraceRecorder recorder;
    // One failing reply for the invoke and one for the stream. A case that does not stream leaves
    // the second unused.
    fake_->script(Json::array({{{"status", 500}, {"body", "down"}}, {{"status", 500}, {"body", "down"}}}));
    // The call is meant to fail: the event must be there even when the service answers with an
    // error.
    EXPECT_NE(error_of([&] { model->invoke(kHello, {}); }), "");
    std::vector<std::string> lines = recorder.lines_of(item.target);
    // ASSERT and not EXPECT, since `lines[0]` is read next. A failure here ends the whole test, so
    // the providers after this one are not checked in that run.
    ASSERT_EQ(lines.size(), 1u);
    // The bedrock host carries the fake's port.
    EXPECT_EQ(lines[0].substr(0, item.invoke_event.size()), item.invoke_event);
    if (item.streams) {
      EXPECT_NE(error_of([&] { model->stream(kHello, {}); }), "");
      // The recorder keeps what it has already seen, so this list still begins with the invoke
      // event: one line if the stream emits nothing, two if it does.
      lines = recorder.lines_of(item.target);
      ASSERT_EQ(lines.size(), item.stream_event.empty() ? 1u : 2u);
      if (!item.stream_event.empty()) {
        EXPECT_EQ(lines[1], item.stream_event);
      }
    }
    // Looks at the lines of all targets, not only the provider's own, so a credential logged by a
    // shared layer would be caught too.
    for (const std::string& line : recorder.lines()) expect_no_secret(line, item.secrets, item.provider);
    // Clears what this case left behind, such as the unused reply of a client that does not
    // stream, so the next provider starts fresh.
    fake_->reset();
  }
}

// A service that quotes the request it refused (headers, URL) must not put
// the client's own credentials into the error: whole calls and streams.
TEST_F(FrameTest, EchoedCredentialsAreRedactedFromErrors) {
  for (const ChatCase& item : chat_cases()) {
    SCOPED_TRACE(item.provider);
    const auto model = item.make(fake_->base_url());
    // `echo` makes the fake quote the request in its error body, which is how the credentials get
    // back to the client. There is one reply for the invoke and one for the stream.
    fake_->script(Json::array({{{"status", 400}, {"echo", true}}, {{"status", 400}, {"echo", true}}}));
    const std::string invoked = error_of([&] { model->invoke(kHello, {}); });
    EXPECT_NE(invoked.find("400 Bad Request"), std::string::npos) << invoked;
    // Shows that the echo did reach the error text and was masked there. Without this check, an
    // error that simply dropped the body would pass the search for secrets below.
    EXPECT_NE(invoked.find("[redacted]"), std::string::npos) << invoked;
    expect_no_secret(invoked, item.secrets, item.provider);
    if (item.streams) {
      // The refusal comes out of `stream()` itself, so no events have to be read to get the error.
      const std::string streamed = error_of([&] { model->stream(kHello, {}); });
      EXPECT_NE(streamed.find("[redacted]"), std::string::npos) << streamed;
      expect_no_secret(streamed, item.secrets, item.provider);
    }
    fake_->reset();
  }
}

// The embeddings counterpart of ChatCase. Each row brings its own reply, because the services wrap
// their vectors in different JSON shapes.
struct EmbeddingsCase {
  std::string provider;
  std::function<std::shared_ptr<core::Embeddings>(const std::string& base_url)> make;
  Json three_rows;          // a well-formed reply with three rows
  std::string count_error;  // the error for three rows for two texts
  std::vector<std::string> secrets;
};

std::vector<EmbeddingsCase> embeddings_cases() {
  // Shared by openai, jina and voyage, which read the same `data` list. The indices 0, 1 and 2 are
  // valid for three rows, so the only thing wrong with the reply is its number of rows.
  const Json list_rows = {{"data", Json::array({{{"embedding", {1.0}}, {"index", 0}},
                                                {{"embedding", {2.0}}, {"index", 1}},
                                                {{"embedding", {3.0}}, {"index", 2}}})}};
  return {
      {"openai",
       [](const std::string& base) {
         openai::OpenAIEmbeddingsConfig config;
         config.api_key = kKey;
         config.base_url = base + "/v1";
         config.model = "emb";
         return std::make_shared<openai::OpenAIEmbeddings>(config);
       },
       list_rows, "embeddings: 3 rows for 2 texts", {kKey}},
      {"cohere",
       [](const std::string& base) {
         // Cohere's vectors sit one level deeper, under `embeddings.float`.
         cohere::CohereEmbeddingsConfig config;
         config.api_key = kKey;
         config.base_url = base;
         config.model = "embed-t";
         return std::make_shared<cohere::CohereEmbeddings>(config);
       },
       {{"embeddings", {{"float", {{1.0}, {2.0}, {3.0}}}}}}, "cohere embed: 3 rows for 2 texts", {kKey}},
      {"gemini",
       [](const std::string& base) {
         // Gemini's reply is a list of objects, each with its vector under `values`.
         gemini::GeminiEmbeddingsConfig config;
         config.api_key = kKey;
         config.base_url = base;
         config.model = "text-embedding-t";
         return std::make_shared<gemini::GeminiEmbeddings>(config);
       },
       {{"embeddings", Json::array({{{"values", {1.0}}}, {{"values", {2.0}}}, {{"values", {3.0}}}})}},
       "gemini embed: 3 rows for 2 texts", {kKey}},
      {"bedrock cohere",
       [](const std::string& base) {
         // Here `embeddings` is the list of vectors itself, without the `float` level of the
         // direct Cohere reply. The format is set explicitly to kCohere, and the error label
         // differs from Cohere's own as well.
         bedrock::BedrockEmbeddingsConfig config;
         config.credentials = kAws;
         config.region = "us-east-1";
         config.model_id = "cohere.embed-t";
         config.endpoint_override = base;
         config.format = bedrock::BedrockEmbeddingFormat::kCohere;
         return std::make_shared<bedrock::BedrockEmbeddings>(config);
       },
       {{"embeddings", {{1.0}, {2.0}, {3.0}}}}, "cohere bedrock embed: 3 rows for 2 texts",
       {kAws.access_key_id, kAws.secret_access_key, *kAws.session_token}},
      {"jina",
       [](const std::string& base) {
         jina::JinaEmbeddingsConfig config;
         config.api_key = kKey;
         config.base_url = base;
         config.model = "jina-t";
         return std::make_shared<jina::JinaEmbeddings>(config);
       },
       list_rows, "jina embed: 3 rows for 2 texts", {kKey}},
      {"voyage",
       [](const std::string& base) {
         voyage::VoyageEmbeddingsConfig config;
         config.api_key = kKey;
         config.base_url = base;
         config.model = "voyage-t";
         return std::make_shared<voyage::VoyageEmbeddings>(config);
       },
       list_rows, "voyage embed: 3 rows for 2 texts", {kKey}},
  };
}

// A vector store keeps the i-th vector with the i-th text: a reply with a
// row too many must fail, never come back silently misaligned; a query
// answered with more than one row fails the same way.
TEST_F(FrameTest, EveryEmbedderRefusesARowCountThatDiffersFromTheTexts) {
  // Two texts against three rows. The surplus row is the harder case to notice, since each text
  // would still have a vector.
  const std::vector<std::string> two = {"a", "b"};
  for (const EmbeddingsCase& item : embeddings_cases()) {
    SCOPED_TRACE(item.provider);
    const auto embedder = item.make(fake_->base_url());
    // The same reply twice: the first answers the documents call, the second the query.
    fake_->script(Json::array({{{"json", item.three_rows}}, {{"json", item.three_rows}}}));
    // Searched for inside the message, because the expected text leaves out the prefix that
    // provider errors begin with.
    EXPECT_NE(error_of([&] { embedder->embed_documents(two); }).find(item.count_error), std::string::npos);
    const std::string query_error = error_of([&] { embedder->embed_query("q"); });
    // Only the count is compared, so one text serves all providers whatever label comes before it.
    EXPECT_NE(query_error.find("3 rows for 1 texts"), std::string::npos) << query_error;
    fake_->reset();
  }
}

TEST_F(FrameTest, EmbeddersRedactEchoedCredentials) {
  const std::vector<std::string> two = {"a", "b"};
  for (const EmbeddingsCase& item : embeddings_cases()) {
    SCOPED_TRACE(item.provider);
    const auto embedder = item.make(fake_->base_url());
    // One reply is enough, as each embedder is called once here.
    fake_->script(Json::array({{{"status", 400}, {"echo", true}}}));
    const std::string text = error_of([&] { embedder->embed_documents(two); });
    // As with the chat clients, the marker proves that the echoed request was part of the error
    // and not just left out.
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
    expect_no_secret(text, item.secrets, item.provider);
    fake_->reset();
  }
}

TEST_F(FrameTest, OpenAIRowsArePlacedByTheirIndex) {
  openai::OpenAIEmbeddingsConfig config;
  config.api_key = kKey;
  config.base_url = fake_->base_url() + "/v1";
  config.model = "emb";
  openai::OpenAIEmbeddings embedder(config);
  // The rows come in reverse: the vector {2} has index 1 and is listed first. Taking them in
  // listed order would give {2}, {1}, whereas the expected result is {1} for "a" and {2} for "b".
  fake_->script(Json::array({{{"json",
                               {{"data", Json::array({{{"embedding", {2.0}}, {"index", 1}},
                                                      {{"embedding", {1.0}}, {"index", 0}}})}}}}}));
  const std::vector<std::string> two = {"a", "b"};
  EXPECT_EQ(embedder.embed_documents(two), (std::vector<core::Embedding>{{1.0f}, {2.0f}}));
}

TEST_F(FrameTest, GeminiEmbeddingEmitsItsBatchEvent) {
  gemini::GeminiEmbeddingsConfig config;
  config.api_key = kKey;
  config.base_url = fake_->base_url();
  config.model = "text-embedding-t";
  gemini::GeminiEmbeddings embedder(config);
  TraceRecorder recorder;
  // Two rows for two texts, so the row count check passes and the call succeeds.
  fake_->script(Json::array({{{"json", {{"embeddings", Json::array({{{"values", {1.0}}}, {{"values", {2.0}}}})}}}}}));
  const std::vector<std::string> two = {"a", "b"};
  embedder.embed_documents(two);
  // The whole list is compared, so exactly one event is allowed for the call: `n=2` counts its
  // texts, and one event per text would fail.
  EXPECT_EQ(recorder.lines_of("tarnwick_providers_gemini"),
            (std::vector<std::string>{"DEBUG tarnwick_providers_gemini gemini embed batch model=text-embedding-t n=2"}));
}

}  // namespace
}  // namespace tarnwick::providers
