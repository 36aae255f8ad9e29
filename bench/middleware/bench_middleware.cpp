// The middleware chat model around an instant chat model (one that answers
// with a copy of a prepared reply), each figure beside the bare call of the
// same run: an empty chain, three middlewares that do nothing (with after
// hooks, so the sent list is kept), and the three built-ins (logging, with
// no subscriber; a system prompt; a window of 20).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/middleware/middleware.hpp"
#include "tarnwick/core/model.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarnwick::core;
using namespace tarnwick::middleware;

class InstantChatModel final : public ChatModel {
 public:
  InstantChatModel() {
    reply_.message = Message::from_text(Role::kAssistant, "Hi there, how can I help?");
    reply_.model = "instant";
  }
  std::string_view name() const override { return "instant"; }

 private:
  ChatResponse do_invoke(std::vector<Message>, const ChatOptions&) override { return reply_; }
  std::unique_ptr<ChatEventStream> do_stream(std::vector<Message>, const ChatOptions&) override { std::abort(); }
  ChatResponse reply_;
};

class NoOpMiddleware final : public Middleware {
 public:
  std::string_view name() const override { return "no_op"; }
  void before_model(std::vector<Message>&, ChatOptions&) const override {}
  void after_model(std::span<const Message>, ChatResponse&) const override {}
};

double best_ns_per_invoke(ChatModel& model, const std::vector<Message>& messages, int calls) {
  const ChatOptions options;
  auto run = [&](int count) {
    for (int call_idx = 0; call_idx < count; ++call_idx) {
      if (model.invoke(messages, options).model != "instant") std::abort();
    }
  };
  run(calls / 10);
  double best = 1e18;
  for (int round = 0; round < 5; ++round) {
    const auto started = Clock::now();
    run(calls);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count() * 1e9 / calls);
  }
  return best;
}

}  // namespace

int main() {
  constexpr int kCalls = 200'000;
  auto instant = std::make_shared<InstantChatModel>();
  auto chain_of = [](std::vector<std::shared_ptr<const Middleware>> middlewares) {
    MiddlewareChain chain;
    for (auto& middleware : middlewares) chain.append(std::move(middleware));
    return chain;
  };
  auto no_op = std::make_shared<NoOpMiddleware>();
  struct Case {
    const char* name;
    MiddlewareChain chain;
  };
  const std::vector<Case> cases = {
      {"MiddlewareChat, empty chain", MiddlewareChain{}},
      {"MiddlewareChat, 3 no-op middlewares", chain_of({no_op, no_op, no_op})},
      {"MiddlewareChat, logging + system prompt + window",
       chain_of({std::make_shared<LoggingMiddleware>(), std::make_shared<SystemPromptMiddleware>("You are terse."),
                 std::make_shared<MessageWindowMiddleware>(20)})},
  };
  // A short conversation: a user turn, a reply and the next user turn.
  const std::vector<Message> messages = {Message::from_text(Role::kUser, "Hello, who are you?"),
                                         Message::from_text(Role::kAssistant, "A model."),
                                         Message::from_text(Role::kUser, "What can you do?")};
  for (const Case& c : cases) {
    MiddlewareChat chat(instant, c.chain);
    const double bare = best_ns_per_invoke(*instant, messages, kCalls);
    const double wrapped = best_ns_per_invoke(chat, messages, kCalls);
    std::printf("%s::invoke over an instant model\tns/call\t%.1f\tbare invoke\t%.1f\n", c.name, wrapped, bare);
    if (c.chain.size() > 0) {
      std::fprintf(stderr, "%s: %.1f ns per middleware\n", c.name, (wrapped - bare) / c.chain.size());
    }
  }
  return 0;
}
