// The helper of the Python chat benchmark (not a benchmark itself):
//   chat_bench_server serve [text]   serves a fixed chat-completion reply on
//                                    127.0.0.1 (whose message is `text` when
//                                    given), prints "PORT <n>", and stops
//                                    when standard input closes;
//   chat_bench_server native <n>     runs n sequential OpenAIChat invokes
//                                    against its own such server, best of 5
//                                    rounds, and prints the microseconds per call.
// Both use the reply and the conversation of bench_chat_python.py.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "fixed_reply_server.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/providers/openai/chat.hpp"

namespace {

using tarnwick::core::Message;
using tarnwick::core::Role;

std::string reply_body(std::string_view text) {
  std::string body = R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":)";
  tarnwick::core::write_json_string(body, text);
  body += R"(,"role":"assistant"}}],"id":"chatcmpl-1","model":"gpt-4o-mini","object":"chat.completion",)"
          R"("usage":{"completion_tokens":7,"prompt_tokens":12,"total_tokens":19}})";
  return body;
}

const std::string kReplyBody = reply_body("Hi there, how can I help?");

int serve(const std::string& body) {
  tarnwick::bench::FixedReplyServer server(body, std::chrono::milliseconds(0));
  std::printf("PORT %d\n", server.port());
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

int native(int exchanges) {
  tarnwick::bench::FixedReplyServer server(kReplyBody, std::chrono::milliseconds(0));
  tarnwick::providers::openai::OpenAIChatConfig config;
  config.api_key = "sk-bench";
  config.base_url = server.base_url() + "/v1";
  config.model = "gpt-4o-mini";
  tarnwick::providers::openai::OpenAIChat chat(std::move(config));
  const std::vector<Message> messages = {Message::from_text(Role::kSystem, "You are terse."),
                                         Message::from_text(Role::kUser, "Hello, who are you?")};
  auto run = [&](int count) {
    for (int index = 0; index < count; ++index) {
      if (chat.invoke(messages, {}).usage.total != 19) std::abort();
    }
  };
  run(exchanges / 10);
  double best = 1e18;
  for (int round = 0; round < 5; ++round) {
    const auto started = std::chrono::steady_clock::now();
    run(exchanges);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  std::printf("%.3f\n", best * 1e6 / exchanges);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve(argc > 2 ? reply_body(argv[2]) : kReplyBody);
  if (mode == "native" && argc > 2) return native(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: chat_bench_server serve | native <exchanges>\n");
  return 2;
}
