/*
 * Tests a chat model wrapper that counts the tokens of a message list before passing it on. In
 * strict mode a list over the budget is refused and the inner model is never called; with
 * auto-trim on, older turns are dropped and the rest is sent. The count depends on the inner
 * model's name, so the tests mostly use a name without a tokenizer, where sums can be done by
 * hand. Invoke, stream and batch are compared, since they differ in error text and in what they
 * report.
 */
#include "tarnwick/resilience/token_budget.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resilience_test_support.hpp"
#include "tarnwick/tokenizers/token_count.hpp"

namespace tarnwick::resilience {
namespace {

using core::Message;
using core::Role;
using tarnwick::testing::ScriptedChatModel;

// Under a name without a tokenizer, "abcd" counts 1 token: the list counts
// 2 + (1 + 4) = 7.
TEST(TokenBudgetChatModel, ACountEqualToTheBudgetPassesUnchangedInBothModes) {
  for (bool auto_trim : {false, true}) {
    auto inner = std::make_shared<ScriptedChatModel>("custom");
    // The budget equals the count of 7, so the limit is inclusive: neither refusal nor trimming
    // may start here.
    TokenBudgetChatModel model(inner, 7, auto_trim);
    model.invoke(user_says("abcd"), {});
    model.stream(user_says("abcd"), {});
    EXPECT_EQ(inner->calls()[0].messages, user_says("abcd"));
    EXPECT_EQ(inner->stream_calls()[0].messages, user_says("abcd"));
  }
}

TEST(TokenBudgetChatModel, StrictModeRefusesWithoutCallingTheInnerModel) {
  auto inner = std::make_shared<ScriptedChatModel>("custom");
  // Without the third argument the model is strict. A budget of 1 lies below the smallest possible
  // count.
  TokenBudgetChatModel model(inner, 1);
  // Even an empty list counts 2.
  EXPECT_EQ(error_of([&] { model.invoke({}, {}); }),
            "invalid input: TokenBudgetChatModel: messages use ~2 tokens, budget is 1. Trim upstream or enable "
            ".auto_trim().");
  // The stream's error has no advice on trimming, unlike the one from invoke, so the two texts are
  // checked separately.
  EXPECT_EQ(error_of([&] { model.stream({}, {}); }),
            "invalid input: TokenBudgetChatModel: messages use ~2 tokens, budget is 1.");
  EXPECT_TRUE(inner->calls().empty());
  EXPECT_TRUE(inner->stream_calls().empty());
}

TEST(TokenBudgetChatModel, CountsWithTheTokenizerTheInnerNameSelects) {
  // "hello world" is 2 tokens under gpt-4o's encoding, ~3 by the estimate.
  auto known = std::make_shared<ScriptedChatModel>("gpt-4o");
  // The estimate gives 2 + (3 + 4) = 9, one over the budget of 8, while the real tokenizer's 2 +
  // (2 + 4) = 8 just fits.
  auto unknown = std::make_shared<ScriptedChatModel>("fallback");
  EXPECT_EQ(error_of([&] { TokenBudgetChatModel(known, 8).invoke(user_says("hello world"), {}); }), "");
  EXPECT_EQ(error_of([&] { TokenBudgetChatModel(unknown, 8).invoke(user_says("hello world"), {}); }),
            "invalid input: TokenBudgetChatModel: messages use ~9 tokens, budget is 8. Trim upstream or enable "
            ".auto_trim().");
}

// The history holds one system message and 40 turns, 41 messages in all. Turns alternate from the
// user at 0 to the assistant at 39.
TEST(TokenBudgetChatModel, AutoTrimKeepsTheSystemMessageAndTheNewestTurnsAndReportsOnce) {
  std::vector<Message> history{Message::from_text(Role::kSystem, "be brief")};
  for (int turn = 0; turn < 40; ++turn) {
    history.push_back(Message::from_text(turn % 2 == 0 ? Role::kUser : Role::kAssistant,
                                         "turn number " + std::to_string(turn) + " with some words"));
  }
  auto inner = std::make_shared<ScriptedChatModel>("custom");
  TokenBudgetChatModel model(inner, 60, true);
  // Must exist before invoke, or the trimming event would be missed.
  EventRecorder recorder;
  model.invoke(history, {});
  // Uses the library's own trimming with the same name and budget, so the test ties the wrapper to
  // that function without fixing how many messages survive.
  const std::vector<Message> expected = tokenizers::trim_messages("custom", history, 60);
  // Makes sure something was really dropped; otherwise the comparisons below would also hold for
  // an untouched history.
  ASSERT_LT(expected.size(), history.size());
  EXPECT_EQ(expected.front(), history.front());
  EXPECT_EQ(expected.back(), history.back());
  EXPECT_EQ(inner->calls()[0].messages, expected);
  const std::vector<RecordedEvent> events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "TokenBudgetChatModel auto-trimmed history");
  EXPECT_EQ(events[0].level, EventLevel::kDebug);
  // The fields mix units: input and kept count messages, while budget counts tokens.
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{text_field("model", "custom"), number_field("input", 41),
                                                        number_field("kept", expected.size()),
                                                        number_field("budget", 60)}));

  // The stream is trimmed the same way and reports nothing.
  model.stream(history, {});
  EXPECT_EQ(inner->stream_calls()[0].messages, expected);
  // Still the single event from invoke.
  EXPECT_EQ(recorder.events().size(), 1u);
}

TEST(TokenBudgetChatModel, AutoTrimSendsALoneMessageThatExceedsTheBudget) {
  auto inner = std::make_shared<ScriptedChatModel>("custom");
  inner->push_error(core::Error::invalid_input("context too long"));
  TokenBudgetChatModel model(inner, 3, true);
  // 400 characters are far over a budget of 3, but trimming does not remove the only message.
  const std::vector<Message> lone = user_says(std::string(400, 'x'));
  // The inner model decides, and its failure passes through unchanged.
  EXPECT_EQ(error_of([&] { model.invoke(lone, {}); }), "invalid input: context too long");
  EXPECT_EQ(inner->calls()[0].messages, lone);
}

// "abcd" counts 7 and fits. "abcdefgh" is 2 tokens, so its list counts 2 + (2 + 4) = 8 and is
// refused. A shared budget would have rejected the first one's company as well.
TEST(TokenBudgetChatModel, BatchTestsEachConversationOnItsOwn) {
  auto inner = std::make_shared<ScriptedChatModel>("custom");
  TokenBudgetChatModel model(inner, 7);
  EXPECT_EQ(error_of([&] { model.batch({user_says("abcd"), user_says("abcdefgh")}, {}); }),
            "invalid input: TokenBudgetChatModel: messages use ~8 tokens, budget is 7. Trim upstream or enable "
            ".auto_trim().");
  // The one call is the conversation that fitted; the refused one never reached the inner model.
  EXPECT_EQ(inner->calls().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::resilience
