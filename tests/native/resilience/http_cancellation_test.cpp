// The race and the timeout against a real provider client and the local fake
// of its service: the work they stop is an HTTP exchange, whose connection
// must close at once, not when the server finally answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_server_process.hpp"
#include "resilience_test_support.hpp"
#include "tarnwick/providers/openai/chat.hpp"
#include "tarnwick/resilience/race.hpp"
#include "tarnwick/resilience/timeout.hpp"

namespace tarnwick::resilience {
namespace {

using core::Json;
using std::chrono::milliseconds;
using testing::FakeServerProcess;
using testing::monotonic_seconds;

class HttpCancellationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeServerProcess("openai_server.py"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  // A client of its own (its own connection pool) per call.
  static std::shared_ptr<core::ChatModel> client(const std::string& model) {
    providers::openai::OpenAIChatConfig config;
    config.api_key = "sk-test";
    config.base_url = fake_->base_url() + "/v1";
    config.model = model;
    config.timeout = milliseconds(30'000);
    return std::make_shared<providers::openai::OpenAIChat>(std::move(config));
  }

  static Json completion(const std::string& text, int delay_ms) {
    return {{"head_delay_ms", delay_ms},
            {"json",
             {{"choices", Json::array({{{"message", {{"content", text}}}, {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}}};
  }

  static FakeServerProcess* fake_;
};

FakeServerProcess* HttpCancellationTest::fake_ = nullptr;

TEST_F(HttpCancellationTest, TheLosersOfARaceHaveTheirConnectionsClosedAtOnce) {
  // The first request to arrive is answered once all three have arrived (on
  // a loaded machine a loser could otherwise still be unsent when the race
  // ends, with no connection to close); the others never.
  const Json all_three = {{"name", "race"}, {"count", 3}};
  Json fast = completion("fast", 5);
  fast["gather"] = all_three;
  fake_->script(Json::array({fast, {{"hang", true}, {"gather", all_three}}, {{"hang", true}, {"gather", all_three}}}));
  RaceChatModel race({client("m0"), client("m1"), client("m2")});
  EXPECT_EQ(race.invoke(user_says("hi"), {}).message.text(), "fast");
  const double returned_at = monotonic_seconds();
  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t request_idx = 1; request_idx < 3; ++request_idx) {
    const double closed_at = fake_->wait_for_close(requests[request_idx]["connection"].get<int>());
    ASSERT_GT(closed_at, 0) << request_idx;
    EXPECT_LT(closed_at - returned_at, 0.1) << request_idx;
  }
}

TEST_F(HttpCancellationTest, ATimedOutCallClosesItsConnection) {
  fake_->script(Json::array({{{"hang", true}}}));
  TimeoutChatModel model(client("m"), milliseconds(100));
  EXPECT_EQ(error_of([&] { model.invoke(user_says("hi"), {}); }), "request timed out");
  const double returned_at = monotonic_seconds();
  const Json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const double closed_at = fake_->wait_for_close(requests[0]["connection"].get<int>());
  ASSERT_GT(closed_at, 0);
  EXPECT_LT(closed_at - returned_at, 0.1);
}

TEST_F(HttpCancellationTest, AProviderFailureBeforeTheDeadlinePassesThroughUnchanged) {
  fake_->script(Json::array({{{"status", 503}, {"body", "busy"}}}));
  TimeoutChatModel model(client("m"), milliseconds(10'000));
  EXPECT_EQ(error_of([&] { model.invoke(user_says("hi"), {}); }), "provider error: 503 Service Unavailable: busy");
}

}  // namespace
}  // namespace tarnwick::resilience
