/*
 * Pins down how a model name leads to a token count. The name selects an encoding or none, and the
 * text is counted with that encoding or with an estimate of one token per four bytes, rounded up.
 * A list of messages costs 2, and each message adds 4 plus its texts, tool names and arguments.
 * Trimming works against the same totals, so its tests use the estimate, whose budgets can be
 * checked by hand. The last test makes the same counts from several threads at once.
 */
#include "tarnwick/tokenizers/token_count.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "tarnwick/core/message.hpp"

namespace tarnwick::tokenizers {
namespace {

using core::Message;
using core::Role;

// A name that selects no encoding: counts are the byte estimate.
constexpr std::string_view kEstimated = "local-model";

TEST(TokenCount, ModelNamesSelectEncodings) {
  struct Case {
    std::string_view model;
    std::optional<EncodingId> expected;
  };
  // Matching is exact about case and spaces: "GPT-4o" and "gpt-4o " select nothing. A known name
  // does not cover its near relatives either: "o1-mini" has an encoding but "o1" has none, and
  // "gpt-4" does not stretch to "gpt-4.1".
  const Case cases[] = {
      {"gpt-4o", EncodingId::kO200kBase},
      {"chatgpt-4o-latest", EncodingId::kO200kBase},
      {"gpt-4o-mini", EncodingId::kO200kBase},
      {"o1-mini", EncodingId::kO200kBase},
      {"chatgpt-4o-2025", EncodingId::kO200kBase},
      {"gpt-4", EncodingId::kCl100kBase},
      {"gpt-4-turbo", EncodingId::kCl100kBase},
      {"gpt-3.5-turbo", EncodingId::kCl100kBase},
      {"gpt-3.5-turbo-16k", EncodingId::kCl100kBase},
      {"gpt-35-turbo-16k", EncodingId::kCl100kBase},
      {"text-embedding-3-small", EncodingId::kCl100kBase},
      {"davinci-002", EncodingId::kCl100kBase},
      {"ft:gpt-4o-mini:org:custom", EncodingId::kCl100kBase},  // "ft:gpt-4" comes first
      {"ft:davinci-002:org", EncodingId::kCl100kBase},
      {"text-davinci-003", EncodingId::kP50kBase},
      {"cushman-codex", EncodingId::kP50kBase},
      {"text-davinci-edit-001", EncodingId::kP50kEdit},
      {"code-davinci-edit-001", EncodingId::kP50kEdit},
      {"davinci", EncodingId::kR50kBase},
      {"gpt2", EncodingId::kR50kBase},
      {"gpt-2", EncodingId::kR50kBase},
      {"code-search-ada-code-001", EncodingId::kR50kBase},
      {"o1", std::nullopt},
      {"gpt-4.1", std::nullopt},
      {"gpt-4.1-mini", std::nullopt},
      {"GPT-4o", std::nullopt},
      {"gpt-4o ", std::nullopt},
      {"davinci-003", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(encoding_for_model(test_case.model), test_case.expected) << test_case.model;
  }
}

TEST(TokenCount, NamesOfOneEncodingShareItsTables) {
  auto first = tokenizer_for_model("gpt-4o");
  auto second = tokenizer_for_model("gpt-4o-mini");
  // Stops the test here on null, because first is dereferenced below.
  ASSERT_NE(first, nullptr);
  // Compares the pointers, not the contents: two names of one encoding must yield the very same
  // object, so its tables are held once.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->id(), EncodingId::kO200kBase);
  EXPECT_EQ(tokenizer_for_model("gpt-4o"), first);
  EXPECT_NE(tokenizer_for_model("gpt-4"), first);
  EXPECT_EQ(tokenizer_for_model("o1"), nullptr);
}

TEST(TokenCount, CountsTextWithTheEncodingOrTheEstimate) {
  EXPECT_EQ(count_tokens("gpt-4o", "hello world"), 2u);
  EXPECT_EQ(count_tokens("gpt-4", "<|endoftext|>"), 1u);
  // The marker is recognised in the middle of text too: one token for "hi" and one for the marker.
  EXPECT_EQ(count_tokens("gpt-4", "hi<|endoftext|>"), 2u);
  EXPECT_EQ(count_tokens("o1-mini", "abcd"), tokenizer_for_model("gpt-4o")->count("abcd"));
  struct Case {
    std::string_view model;
    std::string_view text;
    std::uint64_t expected;
  };
  // The estimate is (bytes + 3) / 4 on bytes, not characters: "hello" gives 8 / 4 = 2, the
  // two-byte "\xc3\xa9" gives 5 / 4 = 1, nine digits give 12 / 4 = 3, and empty text gives 0. The
  // last row has an encoding and must reach 0 as well.
  const Case estimates[] = {
      {"o1", "abcd", 1}, {kEstimated, "hello", 2}, {kEstimated, "\xc3\xa9", 1}, {kEstimated, "", 0},
      {"", "12345678", 2}, {"gpt-4.1", "123456789", 3}, {"gpt-4o", "", 0},
  };
  for (const Case& test_case : estimates) {
    EXPECT_EQ(count_tokens(test_case.model, test_case.text), test_case.expected)
        << test_case.model << " / " << test_case.text;
  }
}

// Takes the arguments as JSON text and parses them, so the spacing of the literal cannot affect a
// count. The message has no text of its own; under the estimate its cost is 4 plus the name and
// the arguments.
Message with_tool_call(std::string name, const char* arguments) {
  Message message;
  message.role = Role::kAssistant;
  message.tool_calls.push_back(core::ToolCall{"id-not-counted", std::move(name), core::Json::parse(arguments)});
  return message;
}

TEST(TokenCount, CountsMessagesByTheFormula) {
  // The 2 belongs to the list and is charged even when there are no messages; the empty message
  // below brings the total to 2 + 4 = 6.
  EXPECT_EQ(count_message_tokens(kEstimated, {}), 2u);
  Message empty;
  EXPECT_EQ(count_message_tokens(kEstimated, std::vector<Message>{empty}), 6u);
  // A tool call named "f" with arguments {} adds 1 + 1.
  EXPECT_EQ(count_message_tokens(kEstimated, std::vector<Message>{with_tool_call("f", "{}")}), 8u);

  // Only texts, tool names and arguments count: not roles, ids, names, the
  // cache mark or images.
  Message decorated = Message::from_text(Role::kTool, "abcdefgh");
  decorated.content.push_back(core::ContentPart::from_image(core::ImageSource::from_url("https://example.com/x")));
  decorated.content.push_back(core::ContentPart::from_text("ij"));
  decorated.tool_call_id = "a-long-identifier";
  decorated.name = "a-long-name";
  decorated.cache = true;
  // The texts "abcdefgh" and "ij" make up the 3; the 2 is for the list and the 4 for the message.
  // Counting the URL, the identifier or the name would push the sum past 9.
  EXPECT_EQ(count_message_tokens(kEstimated, std::vector<Message>{decorated}), 2u + 3u + 4u);

  // With an encoding, arguments count as compact JSON with sorted keys.
  const std::vector<Message> conversation = {Message::from_text(Role::kUser, "What is the weather in Paris?"),
                                             with_tool_call("weather", R"({"unit": "C", "city": "Paris"})")};
  // The 0 is the empty text of the tool call message. The last string has its keys in the opposite
  // order to the input and no spaces, so the sum matches only if the arguments are serialised
  // again rather than counted as written.
  const std::uint64_t expected = 2 + count_tokens("gpt-4", "What is the weather in Paris?") + 4 + 0 + 4 +
                                 count_tokens("gpt-4", "weather") +
                                 count_tokens("gpt-4", R"({"city":"Paris","unit":"C"})");
  EXPECT_EQ(count_message_tokens("gpt-4", conversation), expected);
}

// Messages of one estimated token each ("abcd"), so every message costs 5.
Message unit(Role role, std::string text) { return Message::from_text(role, std::move(text) + "\x01\x02\x03"); }

// Drops the three filler bytes that unit() appends, leaving the short label. It is meant for
// messages made by unit(); other texts would lose their own last bytes.
std::vector<std::string> texts_of(const std::vector<Message>& messages) {
  std::vector<std::string> texts;
  for (const Message& message : messages) texts.push_back(message.text().substr(0, message.text().size() - 3));
  return texts;
}

TEST(TokenCount, TrimKeepsSystemMessagesAndTheNewestRunThatFits) {
  const Message system = unit(Role::kSystem, "S");
  const Message user_a = unit(Role::kUser, "A");
  const Message user_b = unit(Role::kUser, "B");
  const Message assistant = unit(Role::kAssistant, "C");
  using Texts = std::vector<std::string>;
  struct Case {
    const char* description;
    std::vector<Message> messages;
    std::uint64_t max_tokens;
    Texts expected;
  };
  // With n messages of cost 5 the total is 2 + 5n: 7, 12, 17. Budget 17 therefore holds all three
  // and leaves the order alone, while 12 holds two, so one system message leaves room for only the
  // newest other. At 11 a second message would make 12 and is left out. Budget 0 shows the floor:
  // system messages and the newest message stay although they cost more than allowed.
  const Case cases[] = {
      {"within budget: unchanged, system in place", {user_a, system, user_b}, 17, {"A", "S", "B"}},
      {"budget 0 keeps the system and the newest", {system, user_a, assistant}, 0, {"S", "C"}},
      {"only system messages", {system, system}, 0, {"S", "S"}},
      {"system moves to the front", {user_a, system, user_b}, 12, {"S", "B"}},
      {"system last moves to the front too", {user_a, user_b, system}, 12, {"S", "B"}},
      {"a trial equal to the budget fits", {user_a, user_b, assistant}, 12, {"B", "C"}},
      {"no system: the newest run", {user_a, user_b, assistant}, 11, {"C"}},
      {"empty list", {}, 0, {}},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(texts_of(trim_messages(kEstimated, test_case.messages, test_case.max_tokens)), test_case.expected)
        << test_case.description;
  }
}

TEST(TokenCount, TrimStopsAtTheFirstMessageThatDoesNotFit) {
  // Older, smaller messages are not tried once a larger one does not fit.
  const std::vector<Message> messages = {unit(Role::kUser, "A"), unit(Role::kUser, std::string(40, 'L')),
                                         unit(Role::kUser, "B")};
  // The long message has 43 bytes, so 11 tokens and a cost of 15. "B" alone makes 7, and adding
  // the long one makes 22, over 20. "A" would have fitted at 12, yet it is dropped, so what is
  // kept has no gaps.
  EXPECT_EQ(texts_of(trim_messages(kEstimated, messages, 20)), std::vector<std::string>{"B"});
}

TEST(TokenCount, TrimMayCutBetweenACallAndItsAnswers) {
  Message call = with_tool_call("search", R"({"q":"a long query that costs several tokens"})");
  Message answer = Message::from_text(Role::kTool, "result");
  answer.tool_call_id = "id-not-counted";
  const std::vector<Message> messages = {Message::from_text(Role::kUser, "question"), call, answer};
  // The answer costs 4 + 2, which makes 8 with the list's 2. The call would add 4 + 2 + 12 = 18,
  // so the cut falls between them and the answer stays without its call.
  std::vector<Message> trimmed = trim_messages(kEstimated, messages, 9);
  ASSERT_EQ(trimmed.size(), 1u);
  // Compares the whole message, so the kept answer must still carry its tool_call_id.
  EXPECT_EQ(trimmed[0], answer);
  // The input is not changed.
  EXPECT_EQ(messages.size(), 3u);
}

TEST(TokenCount, ConcurrentCallsAgree) {
  const std::string text = "Concurrent counting shares one table of tokenizers. <|endoftext|> 世界";
  const std::vector<std::string> models = {"gpt-4o-2024-08-06", "gpt-4-0613", "text-davinci-003", "davinci",
                                           "code-davinci-edit-001", "unknown-model"};
  std::vector<std::uint64_t> expected;
  for (const std::string& model : models) {
    auto encoding = encoding_for_model(model);
    // The expected counts come from a freshly built encoding, or from the estimate written out,
    // and not from count_tokens, so the threads are checked against a separate path.
    expected.push_back(encoding ? Encoding::build(*encoding)->count(text) : (text.size() + 3) / 4);
  }
  std::vector<std::thread> threads;
  // One slot for each thread. No two threads write the same element and the vector is never
  // resized while they run, so no lock is needed.
  std::vector<int> mismatches(8, 0);
  for (std::size_t thread_idx = 0; thread_idx < mismatches.size(); ++thread_idx) {
    // thread_idx is captured by value because the loop goes on changing it; the rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, thread_idx] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t model_idx = 0; model_idx < models.size(); ++model_idx) {
          // Rotate so that threads meet different new names at once.
          std::size_t pick = (model_idx + thread_idx) % models.size();
          mismatches[thread_idx] += count_tokens(models[pick], text) != expected[pick];
        }
      }
    });
  }
  // Every thread must be joined before the slots are read, or the reads would race with the
  // writes.
  for (std::thread& thread : threads) thread.join();
  for (int mismatch : mismatches) EXPECT_EQ(mismatch, 0);
}

}  // namespace
}  // namespace tarnwick::tokenizers
