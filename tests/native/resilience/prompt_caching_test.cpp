/*
 * Checks which messages PromptCachingChatModel marks before a call reaches the model it wraps. A
 * table pairs a policy and a message list with the expected marks; every row goes once through
 * invoke and once through stream, and the marks are read back from what the scripted inner
 * recorded. The last test gives the policy nothing to choose and compares the recorded list with
 * the one passed in.
 */
#include "tarnwick/resilience/prompt_caching.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resilience_test_support.hpp"

namespace tarnwick::resilience {
namespace {

using core::Message;
using core::Role;

// The mark is off by default, so a 1 in an expected string comes from the policy unless the row
// passes true here.
Message text_of(Role role, std::string text, bool cache = false) {
  Message message = Message::from_text(role, std::move(text));
  message.cache = cache;
  return message;
}

// The cache marks of a list, as one string of 0s and 1s.
std::string marks(const std::vector<Message>& messages) {
  std::string result;
  for (const Message& message : messages) result.push_back(message.cache ? '1' : '0');
  return result;
}

TEST(PromptCachingChatModel, MarksWhatThePolicyChooses) {
  std::string three_byte_text;
  // The sign takes three bytes in UTF-8, so the text is 6000 bytes long but has only 2000
  // characters: over a threshold of 4096 in bytes, under it in characters.
  for (int character = 0; character < 2000; ++character) three_byte_text += "\u20ac";
  const std::vector<Message> turns{text_of(Role::kSystem, "sys"), text_of(Role::kUser, "q1"),
                                   text_of(Role::kAssistant, "a1"), text_of(Role::kUser, "q2")};
  struct Case {
    const char* what;
    PromptCachePolicy policy;
    std::vector<Message> messages;
    std::string expected;
  };
  // A policy in braces gives, in this order, whether to mark the first system message, the byte
  // threshold for the last user message (nullopt turns it off) and the positions to mark. Plain {}
  // keeps the defaults.
  const std::vector<Case> cases{
      {"defaults: the system message only", {}, turns, "1000"},
      {"only the first of two system messages",
       {},
       {text_of(Role::kSystem, "a"), text_of(Role::kSystem, "b"), text_of(Role::kUser, "q")},
       "100"},
      {"no system message: nothing", {}, {text_of(Role::kUser, "q")}, "0"},
      {"a last user message of exactly the threshold is not marked",
       {false, 4096, {}},
       {text_of(Role::kUser, std::string(4096, 'x'))},
       "0"},
      {"one byte more is", {false, 4096, {}}, {text_of(Role::kUser, std::string(4097, 'x'))}, "1"},
      {"the threshold counts bytes, not characters", {false, 4096, {}}, {text_of(Role::kUser, three_byte_text)}, "1"},
      {"a long earlier user message is never considered",
       {false, 10, {}},
       {text_of(Role::kUser, std::string(100, 'x')), text_of(Role::kAssistant, std::string(100, 'y')),
        text_of(Role::kUser, "short")},
       "000"},
      {"positions past the end are skipped, repeats are harmless",
       {false, std::nullopt, {0, 99, 0}},
       {text_of(Role::kUser, "a"), text_of(Role::kAssistant, "b"), text_of(Role::kUser, "c")},
       "100"},
      {"a mark the caller set stays",
       {false, std::nullopt, {}},
       {text_of(Role::kUser, "a"), text_of(Role::kAssistant, "b", true)},
       "01"},
  };
  for (const Case& test_case : cases) {
    // A fresh inner for each row keeps index 0 of both recordings the call of this row.
    auto inner = std::make_shared<testing::ScriptedChatModel>();
    PromptCachingChatModel model(inner, test_case.policy);
    model.invoke(test_case.messages, {});
    model.stream(test_case.messages, {});
    EXPECT_EQ(marks(inner->calls()[0].messages), test_case.expected) << test_case.what;
    EXPECT_EQ(marks(inner->stream_calls()[0].messages), test_case.expected) << test_case.what;
  }
}

TEST(PromptCachingChatModel, WithNothingToMarkTheListArrivesAsGiven) {
  auto inner = std::make_shared<testing::ScriptedChatModel>();
  PromptCachingChatModel model(inner, PromptCachePolicy{false, std::nullopt, {}});
  // The system message would be marked under the default policy; the false above is what leaves it
  // alone.
  const std::vector<Message> messages{text_of(Role::kSystem, "s"), text_of(Role::kUser, "q")};
  model.invoke(messages, {});
  EXPECT_EQ(inner->calls()[0].messages, messages);
}

}  // namespace
}  // namespace tarnwick::resilience
