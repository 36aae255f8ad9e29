// The helper of the awaitable-call benchmark (not a benchmark itself):
//   awaitable_bench_server reply <delay_ms>    answers every request with a
//                                              chat completion
//   awaitable_bench_server stream <delay_ms>   answers with a streamed one (an
//                                              event stream of 20 deltas)
// on 127.0.0.1 after `delay_ms`, prints "PORT <n>", and stops when standard
// input closes. One epoll thread serves every connection, so a thousand
// waiting requests cost it no thread each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fixed_reply_server.hpp"

namespace {

const std::string kReply =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi there, how can I help?",)"
    R"("role":"assistant"}}],"id":"chatcmpl-1","model":"gpt-4o-mini","object":"chat.completion",)"
    R"("usage":{"completion_tokens":7,"prompt_tokens":12,"total_tokens":19}})";

std::string stream_reply() {
  std::string body;
  for (int index = 0; index < 20; ++index) {
    body += R"(data: {"choices":[{"index":0,"delta":{"content":"word )" + std::to_string(index) + "\"}}]}\n\n";
  }
  body += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode != "reply" && mode != "stream") {
    std::fprintf(stderr, "usage: awaitable_bench_server reply|stream <delay_ms>\n");
    return 2;
  }
  tarnwick::bench::raise_open_file_limit();
  tarnwick::bench::FixedReplyServer server(mode == "reply" ? kReply : stream_reply(),
                                           std::chrono::milliseconds(std::atoi(argv[2])),
                                           mode == "reply" ? "application/json" : "text/event-stream");
  std::printf("PORT %d\n", server.port());
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
