// A large, deterministic conversation for the message benchmarks: system,
// user, assistant and tool turns with tool calls, nested arguments, images,
// escapes and unicode (accents, CJK, emoji) in realistic proportions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/message.hpp"

namespace tarnwick::bench {

class Conversation {
 public:
  explicit Conversation(std::uint64_t seed) : state_(seed) {}

  std::vector<core::Message> build(std::size_t message_count) {
    std::vector<core::Message> messages;
    messages.push_back(core::Message::from_text(core::Role::kSystem, sentence(60)));
    while (messages.size() < message_count) {
      core::Message user = core::Message::from_text(core::Role::kUser, sentence(20 + next(60)));
      if (next(10) == 0) {
        user.content.push_back(core::ContentPart::from_image(
            next(2) == 0 ? core::ImageSource::from_url("https://example.com/img/" + std::to_string(next(100000)) + ".png")
                         : core::ImageSource::from_base64("image/png", base64(300 + next(600)))));
      }
      messages.push_back(std::move(user));
      core::Message assistant;
      assistant.role = core::Role::kAssistant;
      std::size_t call_count = next(3);
      if (call_count == 0) assistant.content.push_back(core::ContentPart::from_text(sentence(40 + next(120))));
      for (std::size_t call_idx = 0; call_idx < call_count; ++call_idx) {
        std::string id = "call_" + std::to_string(next(1u << 30));
        assistant.tool_calls.push_back(core::ToolCall{id, tool_name(), arguments()});
      }
      std::vector<core::ToolCall> calls = assistant.tool_calls;
      messages.push_back(std::move(assistant));
      for (const core::ToolCall& call : calls) {
        core::Message result = core::Message::from_text(core::Role::kTool, tool_output());
        result.tool_call_id = call.id;
        result.name = call.name;
        messages.push_back(std::move(result));
      }
    }
    messages.back().cache = true;
    return messages;
  }

 private:
  std::uint64_t next(std::uint64_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state_ >> 33) % bound;
  }

  std::string word() {
    static const char* const kWords[] = {
        "the", "model", "returns", "a", "list", "of", "results", "for", "your", "query", "weather", "in",
        "Zürich", "café", "naïve", "résumé", "東京", "天気", "数据", "分析", "Привет", "мир", "😀", "🚀",
        "λ", "β-test", "data", "pipeline", "search", "document", "retrieval", "answer", "please", "check",
        "\"quoted\"", "C:\\path", "tab\there", "line\nbreak", "price", "€42", "—", "ok"};
    return kWords[next(std::size(kWords))];
  }

  std::string sentence(std::size_t words) {
    std::string text;
    for (std::size_t word_idx = 0; word_idx < words; ++word_idx) {
      if (word_idx > 0) text += ' ';
      text += word();
    }
    return text + ".";
  }

  std::string base64(std::size_t length) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string data;
    for (std::size_t char_idx = 0; char_idx < length; ++char_idx) data += kAlphabet[next(64)];
    return data + "==";
  }

  std::string tool_name() {
    static const char* const kTools[] = {"search", "get_weather", "sql_query", "read_file", "calculator"};
    return kTools[next(std::size(kTools))];
  }

  core::Json arguments() {
    core::Json args = core::Json::object();
    args["query"] = sentence(3 + next(8));
    args["limit"] = next(50);
    args["offset"] = -static_cast<std::int64_t>(next(10)) - 1;
    args["ratio"] = static_cast<double>(next(1000)) / 8.0;
    args["exact"] = next(2) == 0;
    args["filters"] = core::Json{{"lang", next(2) == 0 ? "de" : "日本語"}, {"tags", {word(), word(), nullptr}}};
    return args;
  }

  std::string tool_output() {
    std::string text = "{\"status\": \"ok\", \"items\": [";
    std::size_t items = 1 + next(5);
    for (std::size_t item_idx = 0; item_idx < items; ++item_idx) {
      if (item_idx > 0) text += ", ";
      text += "{\"title\": \"" + sentence(4) + "\", \"score\": 0." + std::to_string(next(1000)) + "}";
    }
    return text + "]}\n" + sentence(10 + next(30));
  }

  std::uint64_t state_;
};

}  // namespace tarnwick::bench
