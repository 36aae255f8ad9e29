// Cache hits and the hash behind the keys.
//
// Hit latency: one invoke of a cached chat model whose answer is already
// stored (in memory, and in a SQLite file), in ns per call, next to computing
// the chat key alone for the same request in the same run: the ratio is what
// a hit costs beyond hashing the request.
//
// Embedding-cache misses: the keys of a batch of distinct texts (about 1 KB
// each, as chunks of a document), in ns per key, next to BLAKE3 of the same
// texts alone in the same run: the ratio is what a key costs beyond hashing
// its text, which a miss must pay.
//
// Hashing: BLAKE3 of a 100 MB file in MB/s, next to b3sum on the same file
// (one thread, so both hash with one core), in the same run. Both digests are
// compared first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "blake3.hpp"
#include "tarnwick/cache/backend.hpp"
#include "tarnwick/cache/cached_model.hpp"
#include "tarnwick/cache/keys.hpp"

namespace {

using namespace tarnwick;

// A model that must never be asked: every call in the timed loops is a hit.
class FixedModel final : public core::ChatModel {
 public:
  std::string_view name() const override { return "gpt-4o-mini"; }

 private:
  core::ChatResponse do_invoke(std::vector<core::Message>, const core::ChatOptions&) override {
    ++calls;
    core::ChatResponse response;
    response.message = core::Message::from_text(core::Role::kAssistant, std::string(400, 'a'));
    response.usage = {120, 100, 220, 0, 0};
    response.model = "gpt-4o-mini-2024";
    return response;
  }
  std::unique_ptr<core::ChatEventStream> do_stream(std::vector<core::Message>, const core::ChatOptions&) override {
    return nullptr;
  }

 public:
  int calls = 0;
};

// A short agent-like exchange: system prompt, question, a tool call and its
// result, about 1.5 KB of messages JSON.
std::vector<core::Message> conversation() {
  std::vector<core::Message> messages;
  messages.push_back(core::Message::from_text(core::Role::kSystem, std::string(600, 's')));
  messages.push_back(core::Message::from_text(core::Role::kUser, "What is the weather in Paris tomorrow?"));
  core::Message call;
  call.role = core::Role::kAssistant;
  call.tool_calls.push_back({"call_1", "weather", core::Json::parse(R"({"city":"Paris","day":"tomorrow"})")});
  messages.push_back(call);
  core::Message result = core::Message::from_text(core::Role::kTool, std::string(500, 'r'));
  result.tool_call_id = "call_1";
  messages.push_back(result);
  return messages;
}

template <class Work>
double best_ns_per_call(int calls, Work work) {
  for (int call_idx = 0; call_idx < calls / 10; ++call_idx) work();
  double best = std::numeric_limits<double>::infinity();
  for (int repeat = 0; repeat < 7; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    for (int call_idx = 0; call_idx < calls; ++call_idx) work();
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, elapsed / calls);
  }
  return best;
}

std::string command_output(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (pipe == nullptr || ::pclose(pipe) != 0) output.clear();
  return output;
}

void print(const char* name, const char* unit, double figure, const char* baseline_name, double baseline) {
  std::printf("%s\t%s\t%.2f\t%s\t%.2f\n", name, unit, figure, baseline_name, baseline);
}

int hit_latency(const std::filesystem::path& dir) {
  const std::vector<core::Message> messages = conversation();
  core::ChatOptions options;
  options.temperature = 0.7f;
  options.max_tokens = 512;
  auto inner = std::make_shared<FixedModel>();
  const int calls = 20000;

  std::size_t kept = 0;  // keeps the results alive
  const double key_ns = best_ns_per_call(calls, [&] { kept += cache::chat_cache_key(inner->name(), messages, options).size(); });

  struct Backend {
    const char* name;
    std::shared_ptr<cache::Cache> cache;
    int calls;
  };
  const Backend backends[] = {
      {"cache_hit_memory", std::make_shared<cache::MemoryCache>(10000), calls},
      {"cache_hit_sqlite_file", cache::SqliteCache::open((dir / "bench.db").string()), calls / 10},
  };
  for (const Backend& backend : backends) {
    cache::CachedChatModel model(inner, backend.cache);
    const core::ChatResponse first = model.invoke(messages, options);
    const double hit_ns = best_ns_per_call(backend.calls, [&] { kept += model.invoke(messages, options).usage.total; });
    if (inner->calls != 1 || !(model.invoke(messages, options) == first)) {
      std::fprintf(stderr, "%s: a timed call was not a hit\n", backend.name);
      return 1;
    }
    inner->calls = 0;
    print(backend.name, "ns/call", hit_ns, "chat_key_only", key_ns);
  }
  return kept == 0 ? 1 : 0;
}

int embedding_key_misses() {
  constexpr std::size_t kTexts = 2000;
  std::vector<std::string> texts;
  texts.reserve(kTexts);
  for (std::size_t text_idx = 0; text_idx < kTexts; ++text_idx) {
    texts.push_back(std::to_string(text_idx) + ": " + std::string(1000, static_cast<char>('a' + text_idx % 26)));
  }
  std::size_t kept = 0;  // keeps the results alive
  const auto batch_ns = [&](auto&& key_of) {
    return best_ns_per_call(10, [&] {
             for (const std::string& text : texts) kept += key_of(text).size();
           }) / kTexts;
  };
  const double key_ns = batch_ns([](const std::string& text) {
    return cache::embedding_cache_key("openai:text-embedding-3-small", cache::EmbeddingInput::kDocument, 1536, text);
  });
  const double hash_ns = batch_ns([](const std::string& text) { return cache::to_hex(cache::blake3(text)); });
  print("embedding_key_miss_batch", "ns/key", key_ns, "blake3_of_text_only", hash_ns);
  return kept == 0 ? 1 : 0;
}

int hashing(const std::filesystem::path& dir) {
  constexpr std::size_t kBytes = 100 * 1000 * 1000;
  std::string input(kBytes, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& byte : input) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<char>(state >> 56);
  }
  const std::string path = (dir / "input.bin").string();
  std::ofstream(path, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));

  const std::string ours = cache::to_hex(cache::blake3(input));
  const std::string command = "b3sum --num-threads 1 --no-names '" + path + "'";
  if (command_output(command).substr(0, 64) != ours) {
    std::fprintf(stderr, "b3sum disagrees (or is missing)\n");
    return 1;
  }
  double best_ours = std::numeric_limits<double>::infinity();
  double best_b3sum = std::numeric_limits<double>::infinity();
  for (int repeat = 0; repeat < 3; ++repeat) {
    auto start = std::chrono::steady_clock::now();
    if (cache::to_hex(cache::blake3(input)) != ours) return 1;
    best_ours = std::min(best_ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    command_output(command);
    best_b3sum = std::min(best_b3sum, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  print("blake3_100mb", "MB/s", kBytes / 1e6 / best_ours, "b3sum_1_thread", kBytes / 1e6 / best_b3sum);
  return 0;
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarnwick_bench_cache_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int status = hit_latency(dir);
  if (status == 0) status = embedding_key_misses();
  if (status == 0) status = hashing(dir);
  std::filesystem::remove_all(dir);
  return status;
}
