// The helper of the ReAct benchmark (not a benchmark itself): serves, on
// 127.0.0.1, a chat-completion reply that asks for one call of the tool
// "add" to every request, prints "PORT <n>", and stops when standard input
// closes. An agent against it runs until its cap.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "fixed_reply_server.hpp"

int main() {
  const std::string reply =
      R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant",)"
      R"("tool_calls":[{"function":{"arguments":"{\"a\":1,\"b\":2}","name":"add"},"id":"call_1","type":"function"}]}}],)"
      R"("id":"chatcmpl-1","model":"gpt-4o-mini","object":"chat.completion",)"
      R"("usage":{"completion_tokens":7,"prompt_tokens":12,"total_tokens":19}})";
  tarnwick::bench::FixedReplyServer server(reply, std::chrono::milliseconds(0));
  std::printf("PORT %d\n", server.port());
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
