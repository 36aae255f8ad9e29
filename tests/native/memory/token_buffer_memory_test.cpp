/*
 * Checks how a token-limited chat memory evicts old messages and survives a counter that fails
 * midway. A stub counter prices a message at its text length, so budgets can be worked out by
 * hand, and it logs its calls so a test can see the order of counting. Messages enter through
 * append or restore, and the tests read back the texts that remain.
 */
#include "tarnwick/memory/token_buffer_memory.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::memory {
namespace {

// Counts a message's text length; logs each text; throws at call `fail_at`.
class LengthCounter : public TokenCounter {
 public:
  std::uint64_t count(const core::Message& message) override {
    // The increment comes before the comparison, so the first call is number 1 and a fail_at of 0
    // never matches. A failed call is not logged.
    if (++calls == fail_at) throw std::runtime_error("count failed");
    log.push_back(message.text());
    return message.text().size();
  }
  std::vector<std::string> log;
  std::size_t calls = 0;
  std::size_t fail_at = 0;  // 0: never
};

core::Message user(std::string text) { return core::Message::from_text(core::Role::kUser, std::move(text)); }

std::vector<std::string> texts(const TokenBufferMemory& memory) {
  std::vector<std::string> out;
  for (const core::Message& message : memory.messages()) out.push_back(message.text());
  return out;
}

TEST(TokenBufferMemory, EvictsOldestAndRecountsAfterEachEviction) {
  auto counter = std::make_shared<LengthCounter>();
  TokenBufferMemory memory(10, counter);
  memory.set_system(core::Message::from_text(core::Role::kSystem, "pin!"));
  memory.append(user("aaa"));
  memory.append(user("bbb"));
  counter->log.clear();
  memory.append(user("ccc"));  // 4+3+3+3 = 13 > 10: drop "aaa", then 4+3+3 = 10 fits
  EXPECT_EQ(texts(memory), (std::vector<std::string>{"pin!", "bbb", "ccc"}));
  EXPECT_EQ(counter->log, (std::vector<std::string>{"pin!", "aaa", "bbb", "ccc", "pin!", "bbb", "ccc"}));
  memory.append(user("12345678"));  // the pin and it alone exceed the budget: all goes
  EXPECT_EQ(texts(memory), (std::vector<std::string>{"pin!"}));
}

TEST(TokenBufferMemory, ACounterThatThrowsLeavesTheMemoryAsItWas) {
  // Appending "dddd" takes 4+3+2 = 9 counts: 10 tokens, then 8 without "aa", then 6 without "bb".
  // Values 1 to 9 therefore fail the append at each possible point, and 10 to 12 let it succeed.
  for (std::size_t fail_at = 1; fail_at <= 12; ++fail_at) {
    auto counter = std::make_shared<LengthCounter>();
    TokenBufferMemory memory(6, counter);
    memory.append(user("aa"));
    memory.append(user("bb"));
    memory.append(user("cc"));
    const std::vector<std::string> before = texts(memory);
    counter->calls = 0;
    counter->fail_at = fail_at;
    try {
      memory.append(user("dddd"));
    } catch (const std::runtime_error&) {
      EXPECT_EQ(texts(memory), before) << fail_at;
    }
    const std::vector<std::string> before_restore = texts(memory);
    // Restarting the count makes the same fail_at apply to restore.
    counter->calls = 0;
    try {
      memory.restore(MemorySnapshot::from_json(std::string_view(
          R"({"version":1,"history":[{"role":"user","content":[{"type":"text","text":"xxxxx"}]},)"
          R"({"role":"user","content":[{"type":"text","text":"yyyyy"}]}]})")));
      EXPECT_EQ(texts(memory), (std::vector<std::string>{"yyyyy"}));
    } catch (const std::runtime_error&) {
      EXPECT_EQ(texts(memory), before_restore) << fail_at;
    }
  }
}

}  // namespace
}  // namespace tarnwick::memory
