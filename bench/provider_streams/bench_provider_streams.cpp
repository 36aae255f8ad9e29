// Decoding a 1 MB chat stream of small text deltas per provider (Anthropic,
// Gemini, Cohere): event parsing, JSON and the provider's decoder, fed in
// 1,400-byte pieces as from a socket. Each figure is beside a plain line
// split with a JSON parse of each event's data and a pick of its text, over
// the same bytes in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/http/sse.hpp"
#include "tarnwick/providers/anthropic/chat_stream.hpp"
#include "tarnwick/providers/cohere/chat_stream.hpp"
#include "tarnwick/providers/gemini/chat_stream.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kPiece = 1400;
constexpr std::size_t kStreamBytes = std::size_t{1} << 20;

struct Provider {
  const char* name;
  // The data of the event carrying `text`, and that event's name (empty: none).
  std::function<json(const std::string& text)> delta;
  const char* event_name;
  // The text of a parsed delta event, for the plain baseline.
  std::function<const json&(const json& event)> text_of;
  // Decodes a whole stream with the provider's decoder; returns deltas plus text length.
  std::function<std::size_t(const std::string& stream)> decode;
};

std::string build_stream(const Provider& provider) {
  std::string stream;
  for (int index = 0; stream.size() < kStreamBytes; ++index) {
    if (*provider.event_name != '\0') stream += std::string("event: ") + provider.event_name + "\n";
    stream += "data: " + provider.delta(" word" + std::to_string(index % 97)).dump() + "\n\n";
  }
  return stream;
}

template <typename Decoder>
std::size_t decode_with(const std::string& stream) {
  tarnwick::http::SseParser parser;
  Decoder decoder("bench-model");
  std::vector<tarnwick::http::SseEvent> events;
  std::vector<tarnwick::core::ChatStreamEvent> items;
  std::size_t deltas = 0;
  for (std::size_t offset = 0; offset < stream.size(); offset += kPiece) {
    events.clear();
    parser.feed(std::string_view(stream).substr(offset, kPiece), events);
    for (const tarnwick::http::SseEvent& event : events) {
      items.clear();
      decoder.decode(event.data, items);
      deltas += items.size();
    }
  }
  return deltas + decoder.finish().message.text().size();
}

std::size_t decode_plainly(const Provider& provider, const std::string& stream) {
  std::string pending;
  std::string text;
  std::size_t deltas = 0;
  for (std::size_t offset = 0; offset < stream.size(); offset += kPiece) {
    pending.append(stream, offset, kPiece);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending.data() + start, end - start);
      if (!line.starts_with("data: ")) continue;
      const json event = json::parse(line.substr(6));
      text += provider.text_of(event).get<std::string>();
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
    best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count());
  }
  return static_cast<double>(stream.size()) / 1e6 / best;
}

}  // namespace

int main() {
  const std::vector<Provider> providers = {
      {"Anthropic",
       [](const std::string& text) {
         return json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
       },
       "content_block_delta", [](const json& event) -> const json& { return event["delta"]["text"]; },
       decode_with<tarnwick::providers::anthropic::AnthropicStreamDecoder>},
      {"Gemini",
       [](const std::string& text) {
         return json{{"candidates",
                      json::array({{{"content", {{"role", "model"}, {"parts", json::array({{{"text", text}}})}}},
                                    {"index", 0}}})},
                     {"modelVersion", "gemini-2.0-flash"}};
       },
       "", [](const json& event) -> const json& { return event["candidates"][0]["content"]["parts"][0]["text"]; },
       decode_with<tarnwick::providers::gemini::GeminiStreamDecoder>},
      {"Cohere",
       [](const std::string& text) {
         return json{{"type", "content-delta"}, {"index", 0}, {"delta", {{"message", {{"content", {{"text", text}}}}}}}};
       },
       "content-delta", [](const json& event) -> const json& { return event["delta"]["message"]["content"]["text"]; },
       decode_with<tarnwick::providers::cohere::CohereStreamDecoder>},
  };
  for (const Provider& provider : providers) {
    const std::string stream = build_stream(provider);
    const std::size_t expected = decode_plainly(provider, stream);
    const double decoded = megabytes_per_second(stream, provider.decode, expected);
    const double plain = megabytes_per_second(
        stream, [&](const std::string& bytes) { return decode_plainly(provider, bytes); }, expected);
    std::printf("%s stream decoding, 1 MB of small deltas\tMB/s\t%.1f\tline split + JSON parse per event\t%.1f\n",
                provider.name, decoded, plain);
  }
  return 0;
}
