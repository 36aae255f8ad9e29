// Reading and writing a large conversation in the stored JSON form of
// messages, in MB/s of that form, next to CPython's json.loads and
// json.dumps of the same bytes measured in the same run.
//
// Read: the text of a JSON array of messages into typed Message values.
// Write: the typed values back into that text. Both are checked first: the
// bytes written equal the bytes read, and the baseline's own round trip
// gives the same bytes too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "conversation.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/core/message.hpp"

namespace {

using tarnwick::core::JsonReader;
using tarnwick::core::Message;

constexpr std::size_t kMessages = 6000;
constexpr int kRepeats = 15;

std::vector<Message> read_messages(const std::string& text) {
  JsonReader reader(text);
  reader.begin_array();
  std::vector<Message> messages;
  while (reader.next_element()) messages.push_back(Message::read_json(reader));
  reader.end_array();
  reader.finish();
  return messages;
}

std::string write_messages(const std::vector<Message>& messages) {
  std::string text;
  tarnwick::core::write_json_messages(text, messages);
  return text;
}

// Best of kRepeats, in MB/s of `bytes`, after a warm-up run.
template <typename Work>
double best_mb_per_second(std::size_t bytes, Work work) {
  work();
  double best_seconds = 1e9;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    auto start = std::chrono::steady_clock::now();
    work();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best_seconds) best_seconds = seconds;
  }
  return static_cast<double>(bytes) / 1e6 / best_seconds;
}

}  // namespace

int main() {
  const std::string text = write_messages(tarnwick::bench::Conversation(42).build(kMessages));
  if (write_messages(read_messages(text)) != text) {
    std::fprintf(stderr, "round trip changed the bytes\n");
    return 1;
  }

  std::size_t kept = 0;  // keeps the results alive
  double read_speed = best_mb_per_second(text.size(), [&] { kept += read_messages(text).size(); });
  const std::vector<Message> messages = read_messages(text);
  double write_speed = best_mb_per_second(text.size(), [&] { kept += write_messages(messages).size(); });

  // The baseline: CPython's json module on the same bytes, in this run.
  const std::string path = "/tmp/tarnwick_bench_message_json_" + std::to_string(::getpid()) + ".json";
  std::ofstream(path, std::ios::binary) << text;
  const std::string command = "python3 " TARNWICK_BASELINE_SCRIPT " " + path;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  double loads_speed = 0;
  double dumps_speed = 0;
  int fields = pipe != nullptr ? std::fscanf(pipe, "%lf %lf", &loads_speed, &dumps_speed) : 0;
  int status = pipe != nullptr ? ::pclose(pipe) : -1;
  std::remove(path.c_str());
  if (fields != 2 || status != 0) {
    std::fprintf(stderr, "baseline failed: %s\n", command.c_str());
    return 1;
  }

  std::printf("read %zu messages (%.1f MB) into Message values\tMB/s\t%.1f\tjson.loads\t%.1f\n", messages.size(),
              static_cast<double>(text.size()) / 1e6, read_speed, loads_speed);
  std::printf("write %zu messages (%.1f MB) from Message values\tMB/s\t%.1f\tjson.dumps\t%.1f\n", messages.size(),
              static_cast<double>(text.size()) / 1e6, write_speed, dumps_speed);
  return kept == 0 ? 1 : 0;
}
