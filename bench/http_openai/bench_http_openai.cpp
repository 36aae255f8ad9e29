// The OpenAI chat client end to end, each figure beside a baseline from the
// same run:
//  (a) 2,000 sequential invokes against a fast local server, next to a raw
//      libcurl easy loop sending the same request bytes to the same server
//      (wall time, and the CPU time of the whole process, server included,
//      per call), the best round of each side, the median round, and the
//      median of the rounds' ratios;
//  (b) 500 concurrent invokes against a server that answers each after
//      50 ms: the total time, next to that one delay;
//  (c) decoding a 1 MB chat stream of small deltas (event parsing, JSON and
//      the chunk decoder), next to a plain line split with a JSON parse of
//      each event;
//  (d) downloading a 32 MiB body through http::Client, next to a raw libcurl
//      easy loop with libcurl's own receive buffer.
#include <curl/curl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixed_reply_server.hpp"
#include "process_cpu.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/http/sse.hpp"
#include "tarnwick/providers/openai/chat.hpp"
#include "tarnwick/providers/openai/chat_stream.hpp"
#include "tarnwick/runtime/fan_out.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::core::Json;
using tarnwick::core::Message;
using tarnwick::core::Role;
using tarnwick::providers::openai::OpenAIChat;
using tarnwick::providers::openai::OpenAIChatConfig;

const std::string kReplyBody =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi there, how can I help?","role":"assistant"}}],)"
    R"("id":"chatcmpl-1","model":"gpt-4o-mini","object":"chat.completion",)"
    R"("usage":{"completion_tokens":7,"prompt_tokens":12,"total_tokens":19}})";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Microseconds per call: wall time and process CPU time.
struct PerCall {
  double wall_us = 0;
  double cpu_us = 0;
};

// The best and the median of a side's rounds, each figure on its own.
struct Summary {
  PerCall best;
  PerCall median;
};

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Summary summarise(const std::vector<PerCall>& rounds) {
  std::vector<double> walls;
  std::vector<double> cpus;
  for (const PerCall& round : rounds) {
    walls.push_back(round.wall_us);
    cpus.push_back(round.cpu_us);
  }
  return {{*std::min_element(walls.begin(), walls.end()), *std::min_element(cpus.begin(), cpus.end())},
          {median_of(walls), median_of(cpus)}};
}

template <typename Run>
PerCall measure(int exchanges, Run run) {
  run(exchanges / 10);
  const double cpu_started = tarnwick::bench::process_cpu_seconds();
  const auto started = Clock::now();
  run(exchanges);
  const double elapsed = seconds_since(started);
  const double cpu = tarnwick::bench::process_cpu_seconds() - cpu_started;
  return {elapsed * 1e6 / exchanges, cpu * 1e6 / exchanges};
}

OpenAIChat make_chat(const std::string& base_url) {
  OpenAIChatConfig config;
  config.api_key = "sk-bench";
  config.base_url = base_url + "/v1";
  config.model = "gpt-4o-mini";
  return OpenAIChat(std::move(config));
}

size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// (a) ----------------------------------------------------------------------

PerCall raw_libcurl(const std::string& url, const std::string& body, int exchanges) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string reply;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  auto run = [&](int count) {
    for (int index = 0; index < count; ++index) {
      reply.clear();
      if (curl_easy_perform(easy) != CURLE_OK || reply != kReplyBody) std::abort();
    }
  };
  const PerCall result = measure(exchanges, run);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return result;
}

PerCall invokes(OpenAIChat& chat, const std::vector<Message>& messages, int exchanges) {
  return measure(exchanges, [&](int count) {
    for (int index = 0; index < count; ++index) {
      if (chat.invoke(messages, {}).usage.total != 19) std::abort();
    }
  });
}

// For profiling one side of (a) alone: "raw only" or "invoke only".
std::string_view only_side;

void sequential_invokes() {
  constexpr int kExchanges = 2000;
  tarnwick::bench::FixedReplyServer server(kReplyBody, std::chrono::milliseconds(0));
  OpenAIChat chat = make_chat(server.base_url());
  const std::vector<Message> messages = {Message::from_text(Role::kSystem, "You are terse."),
                                         Message::from_text(Role::kUser, "Hello, who are you?")};
  const std::string body = tarnwick::core::to_json_text(chat.build_request(messages, {}, false));
  const std::string url = server.base_url() + "/v1/chat/completions";
  std::vector<PerCall> invoke_rounds;
  std::vector<PerCall> raw_rounds;
  // Many short rounds, the two sides taking turns (and turns at going first):
  // both meet the same moments of a machine that does other work. The best
  // round of each side is its figure on a quiet moment; the median of the
  // rounds is the steadier figure, which a single lucky round cannot move.
  for (int round = 0; round < 21; ++round) {
    const auto run_raw = [&] {
      if (only_side != "invoke only") raw_rounds.push_back(raw_libcurl(url, body, kExchanges));
    };
    const auto run_invokes = [&] {
      if (only_side != "raw only") invoke_rounds.push_back(invokes(chat, messages, kExchanges));
    };
    if (round % 2 == 0) {
      run_raw();
      run_invokes();
    } else {
      run_invokes();
      run_raw();
    }
  }
  if (invoke_rounds.empty()) invoke_rounds.push_back({});
  if (raw_rounds.empty()) raw_rounds.push_back({});
  const Summary ours = summarise(invoke_rounds);
  const Summary raw = summarise(raw_rounds);
  std::printf("OpenAIChat::invoke, 2000 sequential, best round\tus/call\t%.2f\traw libcurl loop, same bytes\t%.2f\t%.2f\t%.2f\n",
              ours.best.wall_us, raw.best.wall_us, ours.best.cpu_us, raw.best.cpu_us);
  std::printf("OpenAIChat::invoke, 2000 sequential, median round\tus/call\t%.2f\traw libcurl loop, same bytes\t%.2f\t%.2f\t%.2f\n",
              ours.median.wall_us, raw.median.wall_us, ours.median.cpu_us, raw.median.cpu_us);
  // Each round's two sides ran back to back: the median of their ratios is
  // the figure least moved by load that comes and goes between rounds.
  if (invoke_rounds.size() == raw_rounds.size()) {
    std::vector<double> wall_ratios;
    std::vector<double> cpu_ratios;
    for (std::size_t round = 0; round < invoke_rounds.size(); ++round) {
      wall_ratios.push_back(invoke_rounds[round].wall_us / raw_rounds[round].wall_us);
      cpu_ratios.push_back(invoke_rounds[round].cpu_us / raw_rounds[round].cpu_us);
    }
    std::printf("OpenAIChat::invoke over raw loop, 2000 sequential, median of the rounds' ratios\tx\t%.3f\t"
                "the same round's raw loop\t1\t%.3f\t1\n",
                median_of(wall_ratios), median_of(cpu_ratios));
  }
}

// (b) ----------------------------------------------------------------------

void concurrent_invokes() {
  constexpr int kCalls = 500;
  constexpr auto kDelay = std::chrono::milliseconds(50);
  tarnwick::bench::FixedReplyServer server(kReplyBody, kDelay);
  OpenAIChat chat = make_chat(server.base_url());
  const std::vector<std::vector<Message>> conversations(kCalls, {Message::from_text(Role::kUser, "Hello")});
  auto run = [&] {
    const auto started = Clock::now();
    auto outcomes = tarnwick::runtime::map_concurrent(
        conversations, kCalls, [&](const std::vector<Message>& messages) { return chat.invoke(messages, {}).usage.total; });
    for (auto& outcome : outcomes) {
      if (outcome.value() != 19) std::abort();
    }
    return seconds_since(started) * 1e3;
  };
  run();
  double best = 1e18;
  for (int round = 0; round < 3; ++round) best = std::min(best, run());
  std::printf("OpenAIChat::invoke, 500 concurrent (total)\tms\t%.2f\tone reply delay\t%.2f\n", best,
              static_cast<double>(kDelay.count()));
  // Each blocking invoke occupies a runtime thread while it waits (the
  // transfers themselves share the HTTP driver); say how many there were.
  std::fprintf(stderr, "500 concurrent invokes: %zu runtime threads\n",
               tarnwick::runtime::shared_runtime().thread_count());
}

// (c) ----------------------------------------------------------------------

std::string delta_stream(std::size_t at_least_bytes) {
  std::string stream;
  for (int index = 0; stream.size() < at_least_bytes; ++index) {
    const Json chunk = {{"id", "chatcmpl-1"},
                        {"object", "chat.completion.chunk"},
                        {"model", "gpt-4o-mini"},
                        {"choices", Json::array({{{"index", 0}, {"delta", {{"content", " word" + std::to_string(index % 97)}}}}})}};
    stream += "data: " + chunk.dump() + "\n\n";
  }
  stream += "data: [DONE]\n\n";
  return stream;
}

// Feeds the stream in 1,400-byte pieces, as it would arrive from a socket.
constexpr std::size_t kPiece = 1400;

std::size_t decode_with_tarnwick(const std::string& stream) {
  tarnwick::http::SseParser parser;
  tarnwick::providers::openai::ChatStreamDecoder decoder("gpt-4o-mini");
  std::vector<tarnwick::http::SseEvent> events;
  std::vector<tarnwick::core::ChatStreamEvent> items;
  std::size_t deltas = 0;
  for (std::size_t offset = 0; offset < stream.size(); offset += kPiece) {
    events.clear();
    parser.feed(std::string_view(stream).substr(offset, kPiece), events);
    for (const tarnwick::http::SseEvent& event : events) {
      if (event.data == "[DONE]") break;
      items.clear();
      decoder.decode_chunk(tarnwick::core::parse_json(event.data), items);
      deltas += items.size();
    }
  }
  return deltas + decoder.finish().message.text().size();
}

std::size_t decode_plainly(const std::string& stream) {
  std::string pending;
  std::string text;
  std::size_t deltas = 0;
  for (std::size_t offset = 0; offset < stream.size(); offset += kPiece) {
    pending.append(stream, offset, kPiece);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending.data() + start, end - start);
      if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
      const Json chunk = Json::parse(line.substr(6));
      text += chunk["choices"][0]["delta"]["content"].get<std::string>();
      ++deltas;
    }
    pending.erase(0, start);
  }
  return deltas + text.size();
}

template <typename Decode>
double megabytes_per_second(const std::string& stream, Decode decode, std::size_t expected) {
  if (decode(stream) != expected) std::abort();
  double best = 1e18;
  for (int round = 0; round < 15; ++round) {
    const auto started = Clock::now();
    if (decode(stream) != expected) std::abort();
    best = std::min(best, seconds_since(started));
  }
  return static_cast<double>(stream.size()) / 1e6 / best;
}

void stream_decoding() {
  const std::string stream = delta_stream(1 << 20);
  const std::size_t expected = decode_plainly(stream);
  std::printf("chat stream decoding, 1 MB of small deltas\tMB/s\t%.1f\tline split + JSON parse per event\t%.1f\n",
              megabytes_per_second(stream, decode_with_tarnwick, expected),
              megabytes_per_second(stream, decode_plainly, expected));
}

// (d) ----------------------------------------------------------------------

// Answers each connection's request with the whole reply, written with
// blocking sends (the fixed reply server sends once, which a large body
// outgrows), then closes it. Serves until the listening socket is shut down.
void serve_whole_replies(int listener, const std::string& reply) {
  for (int connection; (connection = accept(listener, nullptr, nullptr)) >= 0;) {
    std::string request;
    char buffer[4096];
    for (ssize_t got; request.find("\r\n\r\n") == std::string::npos &&
                      (got = recv(connection, buffer, sizeof buffer, 0)) > 0;) {
      request.append(buffer, static_cast<std::size_t>(got));
    }
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t wrote = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    close(connection);
  }
}

void large_download() {
  constexpr std::size_t kBodyBytes = std::size_t{32} << 20;
  const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n" +
                            std::string(kBodyBytes, 'x');
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  std::thread server(serve_whole_replies, listener, std::cref(reply));
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/large";
  tarnwick::http::ClientOptions options;
  options.max_body_bytes = kBodyBytes;
  const tarnwick::http::Client client(options);
  const auto by_client = [&] {
    tarnwick::http::Request request;
    request.method = "GET";
    request.url = url;
    if (client.send(request).body.size() != kBodyBytes) std::abort();
  };
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const auto by_libcurl = [&] {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK || body.size() != kBodyBytes) std::abort();
  };
  double client_best = 1e18;
  double libcurl_best = 1e18;
  for (int round = 0; round < 9; ++round) {  // turns taken, as in (a)
    const auto timed = [](auto&& download, double& best) {
      const auto started = Clock::now();
      download();
      best = std::min(best, seconds_since(started));
    };
    if (round % 2 == 0) timed(by_client, client_best), timed(by_libcurl, libcurl_best);
    else timed(by_libcurl, libcurl_best), timed(by_client, client_best);
  }
  curl_easy_cleanup(easy);
  shutdown(listener, SHUT_RDWR);
  close(listener);
  server.join();
  const double megabytes = static_cast<double>(kBodyBytes) / 1e6;
  std::printf("http::Client GET of a 32 MiB body\tMB/s\t%.1f\traw libcurl loop, default buffer\t%.1f\n",
              megabytes / client_best, megabytes / libcurl_best);
}

}  // namespace

// With an argument, runs only the parts it names ("sequential", "concurrent",
// "stream", "download"), for profiling one of them; a second argument may name one side
// of the sequential part.
int main(int argc, char** argv) {
  tarnwick::bench::raise_open_file_limit();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string selected = argc > 1 ? argv[1] : "";
  if (argc > 2) only_side = argv[2];
  const auto wanted = [&](std::string_view part) { return selected.empty() || selected.find(part) != std::string::npos; };
  if (wanted("sequential")) sequential_invokes();
  if (wanted("concurrent")) concurrent_invokes();
  if (wanted("stream")) stream_decoding();
  if (wanted("download")) large_download();
  return 0;
}
