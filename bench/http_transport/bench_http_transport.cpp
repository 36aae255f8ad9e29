// The transport alone: sequential exchanges through http::Client against a
// raw libcurl easy loop sending the same bytes to the same server.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fixed_reply_server.hpp"
#include "tarnwick/http/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Times the same small POST through a bare libcurl handle and through http::Client, both against
// an in-process server that replies without delay. Each side does 200 untimed exchanges, then
// kExchanges timed ones, and returns the mean microseconds per exchange. The sides alternate for
// three rounds and the lowest mean of each is printed.
constexpr int kExchanges = 2000;
const std::string kRequestBody = R"({"messages":[{"content":"Hello","role":"user"}],"model":"gpt-4o-mini","stream":false})";
const std::string kReplyBody =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi there","role":"assistant"}}],)"
    R"("id":"x","model":"gpt-4o-mini","usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7}})";

size_t keep(char* data, size_t size, size_t count, void* user) {
  // Appends because libcurl may deliver one body in several pieces.
  static_cast<std::string*>(user)->append(data, size * count);
  // Returning any other count would make libcurl abort the transfer.
  return size * count;
}

double raw_libcurl_us(const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty value stops libcurl from sending this header, which could otherwise add a wait for
  // the server's go-ahead before a large body.
  headers = curl_slist_append(headers, "Expect:");
  std::string reply;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the data, so the body must outlive the transfers; a
  // namespace constant does.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kRequestBody.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(kRequestBody.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  auto run = [&](int count) {
    for (int index = 0; index < count; ++index) {
      reply.clear();
      curl_easy_perform(easy);
      // A failed transfer also ends here, since its reply does not match the expected body.
      if (reply != kReplyBody) std::abort();
    }
  };
  // Keeps the first connection setup out of the timed loop, as the handle reuses its connection.
  run(200);
  const auto started = Clock::now();
  run(kExchanges);
  const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  // For example, 100,000 microseconds over 2,000 exchanges gives 50 per exchange.
  return elapsed / kExchanges;
}

double client_us(const std::string& url) {
  tarnwick::http::Client client;
  tarnwick::http::Request request;
  request.url = url;
  request.headers = {{"Authorization", "Bearer sk-bench", true}, {"Content-Type", "application/json"}};
  request.body = kRequestBody;
  auto run = [&](int count) {
    for (int index = 0; index < count; ++index) {
      if (client.send(request).body != kReplyBody) std::abort();
    }
  };
  run(200);
  const auto started = Clock::now();
  run(kExchanges);
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count() / kExchanges;
}

}  // namespace

int main() {
  tarnwick::bench::FixedReplyServer server(kReplyBody, std::chrono::milliseconds(0));
  const std::string url = server.base_url() + "/v1/chat/completions";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Starts far above any realistic mean, so the first round replaces it.
  double best_client = 1e9;
  double best_raw = 1e9;
  for (int round = 0; round < 3; ++round) {
    best_raw = std::min(best_raw, raw_libcurl_us(url));
    best_client = std::min(best_client, client_us(url));
  }
  std::printf("http::Client::send, 2000 sequential\tus/exchange\t%.2f\traw libcurl easy loop\t%.2f\n", best_client,
              best_raw);
  return 0;
}
