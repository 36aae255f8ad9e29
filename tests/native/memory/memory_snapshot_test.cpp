/*
 * Checks the JSON form of a memory snapshot in both directions. Writing is compared as exact text,
 * and reading is tried on the object form and on the positional array form. Rejected input goes
 * through one helper that turns the thrown error into text, so message and position are compared
 * together. The last test joins the two directions by writing messages with tool fields and
 * awkward characters and reading them back.
 */
#include "tarnwick/memory/memory_snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::memory {
namespace {

// Returns the error's text, or "accepted", which equals no expected message, so input that is
// wrongly let through shows up as a mismatch. Errors of another type are not caught here and fail
// the test by themselves.
std::string failure_of(std::string_view bytes) {
  try {
    MemorySnapshot::from_json(bytes);
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kOther);
    return error.what();
  }
  return "accepted";
}

// Keys keep the order version, system, history, and an absent system message is written as null
// rather than left out. Stored bytes are compared, so a change of key order would fail here.
TEST(MemorySnapshot, WritesTheStoredForm) {
  EXPECT_EQ(MemorySnapshot::capture(std::nullopt, {}).to_json(), R"({"version":1,"system":null,"history":[]})");
  const std::deque<core::Message> history = {core::Message::from_text(core::Role::kUser, "hi")};
  EXPECT_EQ(MemorySnapshot::capture(core::Message::from_text(core::Role::kSystem, "Be brief"), history).to_json(),
            R"({"version":1,"system":{"role":"system","content":[{"type":"text","text":"Be brief"}]},)"
            R"("history":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})");
}

// In an object the keys may come in any order and "system" may be missing. An array is read by
// position as version, system, history, so it needs an explicit null to say there is no system
// message.
TEST(MemorySnapshot, ReadsBothFormsAndSkipsUnknownKeys) {
  struct Case {
    const char* bytes;
    bool has_system;
    std::size_t history;
  };
  const Case cases[] = {
      {R"({"version":1,"system":null,"history":[]})", false, 0},
      {R"({"version":1,"history":[]})", false, 0},
      {R"( {"history":[{"role":"user","content":[]}],"extra":{"a":[1,2]},"version":1} )", false, 1},
      {R"([1,null,[]])", false, 0},
      {R"([1,{"role":"user","content":[]},[{"role":"system","content":[]}]])", true, 1},
  };
  for (const Case& item : cases) {
    const MemorySnapshot snapshot = MemorySnapshot::from_json(std::string_view(item.bytes));
    EXPECT_EQ(snapshot.version, 1u) << item.bytes;
    EXPECT_EQ(snapshot.system.has_value(), item.has_system) << item.bytes;
    EXPECT_EQ(snapshot.history.size(), item.history) << item.bytes;
  }
}

TEST(MemorySnapshot, ReaderTextsCarryThePosition) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", "other: memory deserialize: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "other: memory deserialize: EOF while parsing a value at line 2 column 1"},
      {"5", "other: memory deserialize: invalid type: integer `5`, expected struct MemorySnapshot at line 1 column 1"},
      {R"({"version":1})", "other: memory deserialize: missing field `history` at line 1 column 13"},
      {R"({"system":null})", "other: memory deserialize: missing field `version` at line 1 column 15"},
      {R"({"version":1,"version":1,"history":[]})",
       "other: memory deserialize: duplicate field `version` at line 1 column 22"},
      {R"({"history":[],"history":[],"version":1})",
       "other: memory deserialize: duplicate field `history` at line 1 column 23"},
      {"[1,null]",
       "other: memory deserialize: invalid length 2, expected struct MemorySnapshot with 3 elements at line 1 column 8"},
      {"[]", "other: memory deserialize: invalid length 0, expected struct MemorySnapshot with 3 elements at line 1 column 2"},
      {"[1,null,[],4]", "other: memory deserialize: trailing characters at line 1 column 12"},
      {R"({"version":1,"history":[]} x)", "other: memory deserialize: trailing characters at line 1 column 28"},
      {R"({"version":-1,"history":[]})",
       "other: memory deserialize: invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296,"history":[]})",
       "other: memory deserialize: invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":1.0,"history":[]})",
       "other: memory deserialize: invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":1,"history":null})",
       "other: memory deserialize: invalid type: null, expected a sequence at line 1 column 27"},
      {R"({"version":1,"history":[{"role":"user"}]})",
       "other: memory deserialize: missing field `content` at line 1 column 39"},
      {R"({"version":2,"system":null,"history":[]})", "other: memory snapshot version mismatch: got 2, expected 1"},
      {"[4294967295,null,[]]", "other: memory snapshot version mismatch: got 4294967295, expected 1"},
  };
  for (const Case& item : cases) EXPECT_EQ(failure_of(item.bytes), item.text) << item.bytes;
}

TEST(MemorySnapshot, KeepsWhatDictsCannotExpress) {
  // The text mixes characters that need an escape with ones that do not. The space after `\x01`
  // also ends the hex escape, which would otherwise take in following hex digits.
  core::Message call = core::Message::from_text(core::Role::kAssistant, "a \"q\" \\ \t \x01 / é");
  call.tool_calls.push_back(core::ToolCall{"c1", "search", core::Json::object({{"q", "x"}})});
  call.name = "bot";
  core::Message answer = core::Message::from_text(core::Role::kTool, "42");
  // The answer names the id of the call above it, so the pair must survive together for the
  // history to make sense.
  answer.tool_call_id = "c1";
  answer.cache = true;
  const std::deque<core::Message> history = {call, answer};
  const std::string bytes = MemorySnapshot::capture(std::nullopt, history).to_json();
  EXPECT_NE(bytes.find(R"("a \"q\" \\ \t \u0001 / é")"), std::string::npos) << bytes;
  const MemorySnapshot read = MemorySnapshot::from_json(bytes);
  // This has to be an ASSERT, since the lines below index both entries.
  ASSERT_EQ(read.history.size(), 2u);
  EXPECT_EQ(read.history[0], call);
  EXPECT_EQ(read.history[1], answer);
}

}  // namespace
}  // namespace tarnwick::memory
