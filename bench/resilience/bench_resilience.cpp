// The resilience decorators, each figure beside a baseline from the same run:
//  (a) the cost of each decorator around an instant chat model (one that
//      answers with a copy of a prepared reply), next to the bare call;
//  (b) a race of three OpenAI clients against local servers, one answering
//      after 5 ms and two after 500 ms: the race's total time next to the
//      fast delay, with the two slow connections closed when it returns.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixed_reply_server.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/providers/openai/chat.hpp"
#include "tarnwick/resilience/fallback.hpp"
#include "tarnwick/resilience/race.hpp"
#include "tarnwick/resilience/rate_limit.hpp"
#include "tarnwick/resilience/retry.hpp"
#include "tarnwick/resilience/timeout.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::core::ChatModel;
using tarnwick::core::ChatOptions;
using tarnwick::core::ChatResponse;
using tarnwick::core::Message;
using tarnwick::core::Role;
namespace resilience = tarnwick::resilience;

// Fractional seconds on the monotonic clock; callers scale the result to nanoseconds (1e9) or
// milliseconds (1e3).
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The reply is built once in the constructor, so an invoke costs little more than copying it, and
// what a decorator adds stands out against that.
class InstantChatModel final : public ChatModel {
 public:
  InstantChatModel() {
    reply_.message = Message::from_text(Role::kAssistant, "Hi there, how can I help?");
    // best_ns_per_invoke looks for this exact name in every reply, bare or decorated, so the two
    // strings must change together.
    reply_.model = "instant";
  }
  std::string_view name() const override { return "instant"; }

 private:
  // reply_ is only read after construction, which lets the race of two, given this same object
  // twice, copy it from both tasks.
  ChatResponse do_invoke(std::vector<Message>, const ChatOptions&) override { return reply_; }
  // Only invoke is measured; a decorator that took the streaming path would end the run here.
  std::unique_ptr<tarnwick::core::ChatEventStream> do_stream(std::vector<Message>, const ChatOptions&) override {
    std::abort();
  }
  ChatResponse reply_;
};

// (a) ----------------------------------------------------------------------

double best_ns_per_invoke(ChatModel& model, int calls) {
  // Built once, outside the timed loop. The list is const and do_invoke takes its own by value, so
  // copying it is part of the bare and the decorated figure alike.
  const std::vector<Message> messages = {Message::from_text(Role::kUser, "Hello, who are you?")};
  const ChatOptions options;
  auto run = [&](int count) {
    for (int call_idx = 0; call_idx < count; ++call_idx) {
      // Checking every reply makes use of the result and stops the run if a decorator returns
      // something other than the inner model's answer.
      if (model.invoke(messages, options).model != "instant") std::abort();
    }
  };
  // An untimed tenth of a round first: 20,000 calls for 200,000, or 1,000 for 10,000.
  run(calls / 10);
  double best = 1e18;
  for (int round = 0; round < 5; ++round) {
    const auto started = Clock::now();
    run(calls);
    // The lowest round is kept, since interference from other work only adds time. A round of 0.02
    // s over 200,000 calls gives 100 ns per call.
    best = std::min(best, seconds_since(started) * 1e9 / calls);
  }
  return best;
}

void decorator_overhead() {
  constexpr int kCalls = 200'000;
  constexpr auto kUnlimited = std::numeric_limits<std::uint32_t>::max();
  // One instance sits under every decorator and is also the bare baseline, so a pair of figures
  // differs only by the wrapping.
  auto instant = std::make_shared<InstantChatModel>();
  struct Layer {
    const char* name;
    std::shared_ptr<ChatModel> model;
    // Calls per timed round; the race of two gets 200,000 / 20 = 10,000 because each of its calls
    // costs far more.
    int calls;
    // How many decorators are nested, the divisor for the per-layer figure.
    int layers;
  };
  const std::vector<Layer> layers = {
      {"RetryingChatModel", std::make_shared<resilience::RetryingChatModel>(resilience::RetryPolicy{}, instant), kCalls, 1},
      {"TimeoutChatModel (30 s)", std::make_shared<resilience::TimeoutChatModel>(instant, std::chrono::seconds(30)),
       kCalls, 1},
      // A bucket that never runs dry: every call takes the lock and a token.
      {"RateLimitedChatModel", std::make_shared<resilience::RateLimitedChatModel>(instant, kUnlimited, kUnlimited),
       kCalls, 1},
      {"FallbackChatModel of 1", std::make_shared<resilience::FallbackChatModel>(
                                     std::vector<std::shared_ptr<ChatModel>>{instant}), kCalls, 1},
      {"RaceChatModel of 1", std::make_shared<resilience::RaceChatModel>(std::vector<std::shared_ptr<ChatModel>>{instant}),
       kCalls, 1},
      // Two inners start a task each on the runtime: thread hand-offs, not a layer's bookkeeping.
      {"RaceChatModel of 2 (tasks)",
       std::make_shared<resilience::RaceChatModel>(std::vector<std::shared_ptr<ChatModel>>{instant, instant}), kCalls / 20,
       1},
      {"retry(timeout(rate limit))",
       std::make_shared<resilience::RetryingChatModel>(
           resilience::RetryPolicy{},
           std::make_shared<resilience::TimeoutChatModel>(
               std::make_shared<resilience::RateLimitedChatModel>(instant, kUnlimited, kUnlimited), std::chrono::seconds(30))),
       kCalls, 3},
  };
  for (const Layer& layer : layers) {
    // Measured again before each layer, so both numbers of a line come from neighbouring moments.
    const double bare = best_ns_per_invoke(*instant, kCalls);
    const double decorated = best_ns_per_invoke(*layer.model, layer.calls);
    std::printf("%s::invoke over an instant model\tns/call\t%.1f\tbare invoke\t%.1f\n", layer.name, decorated, bare);
    // With 100 ns bare and 400 ns through three layers this reports 100 ns per layer. Noise can
    // push a very cheap layer below zero.
    std::fprintf(stderr, "%s: %.1f ns per layer\n", layer.name, (decorated - bare) / layer.layers);
  }
}

// (b) ----------------------------------------------------------------------

const std::string kReplyBody =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi","role":"assistant"}}],)"
    R"("id":"chatcmpl-1","model":"gpt-4o-mini","object":"chat.completion",)"
    R"("usage":{"completion_tokens":1,"prompt_tokens":1,"total_tokens":2}})";

std::shared_ptr<ChatModel> client(const std::string& base_url) {
  tarnwick::providers::openai::OpenAIChatConfig config;
  config.api_key = "sk-bench";
  config.base_url = base_url + "/v1";
  config.model = "gpt-4o-mini";
  return std::make_shared<tarnwick::providers::openai::OpenAIChat>(std::move(config));
}

void http_race() {
  constexpr int kRaces = 20;
  // The servers are declared before the race, so they are destroyed after it and outlive its
  // clients.
  tarnwick::bench::FixedReplyServer fast(kReplyBody, std::chrono::milliseconds(5));
  tarnwick::bench::FixedReplyServer slow_one(kReplyBody, std::chrono::milliseconds(500));
  tarnwick::bench::FixedReplyServer slow_two(kReplyBody, std::chrono::milliseconds(500));
  resilience::RaceChatModel race({client(fast.base_url()), client(slow_one.base_url()), client(slow_two.base_url())});
  const std::vector<Message> messages = {Message::from_text(Role::kUser, "Hello")};
  double best_ms = 1e18;
  double worst_close_lag_ms = 0;
  std::size_t slow_closed = 0;
  // Runs kRaces + 1 times; pass 0 is not counted.
  for (int race_idx = 0; race_idx <= kRaces; ++race_idx) {
    // The servers' counters are cumulative, so each race is judged by the increase from here.
    const std::size_t closed_before = slow_one.connections_closed() + slow_two.connections_closed();
    const auto started = Clock::now();
    // 2 is the total_tokens of kReplyBody, so this confirms that a parsed reply came back.
    if (race.invoke(messages, {}).usage.total != 2) std::abort();
    // Taken before the wait below, which must not count as race time.
    const double race_ms = seconds_since(started) * 1e3;
    const auto returned = Clock::now();
    // Both slow servers should see their connection end; give them a second.
    while (slow_one.connections_closed() + slow_two.connections_closed() < closed_before + 2 &&
           Clock::now() - returned < std::chrono::seconds(1)) {
      // The polling step also limits precision: a close can be noticed about 100 microseconds
      // late.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Skipped only after the wait, so closes caused by the warm-up are not credited to the first
    // counted race.
    if (race_idx == 0) continue;  // warm-up: connections to the fast server
    best_ms = std::min(best_ms, race_ms);
    // A connection that stays open shows up as a lag of about 1,000 ms, the limit of the wait.
    worst_close_lag_ms = std::max(worst_close_lag_ms, seconds_since(returned) * 1e3);
    slow_closed += slow_one.connections_closed() + slow_two.connections_closed() - closed_before;
  }
  std::printf("RaceChatModel of 3 over HTTP (5 ms, 500 ms, 500 ms)\tms\t%.2f\tfast server's delay\t5.00\n", best_ms);
  std::fprintf(stderr, "race over HTTP: %zu of %d slow connections closed, the last %.2f ms after the race returned\n",
               slow_closed, 2 * kRaces, worst_close_lag_ms);
}

}  // namespace

// The parts run one after the other, so no HTTP server is alive during the nanosecond
// measurements. A wrong reply aborts the process, while a connection left open only lowers the
// printed count.
int main() {
  decorator_overhead();
  http_race();
  return 0;
}
