/*
 * Checks the two forms an agent state can leave the program in: the MessagePack checkpoint bytes
 * and the JSON value form. Small states are compared byte by byte as hexadecimal text, while the
 * large state built by full_state() is decoded again and compared with a literal. The value form
 * is read back with from_value and must equal the state it came from. The last tests give
 * from_value hand-written JSON to fix which members may be missing, which spellings are accepted
 * and the exact wording of each refusal.
 */
#include "tarnwick/core/agent_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "byte_text.hpp"
#include "tarnwick/core/msgpack_form.hpp"

namespace tarnwick::core {
namespace {

using testing::hex;

// A state with every kind of field: text and image parts, tool calls with
// nested arguments, a tool answer, a name and the cache mark.
AgentState full_state() {
  AgentState state;
  state.messages.push_back(Message::from_text(Role::kSystem, "Be brief."));
  Message question = Message::from_text(Role::kUser, "What is \"2\" + 2?\n");
  question.content.push_back(ContentPart::from_image(ImageSource::from_url("https://example.com/a.png")));
  question.content.push_back(ContentPart::from_image(ImageSource::from_base64("image/png", "iVBORw0KGgo=")));
  question.name = "ann";
  question.cache = true;
  state.messages.push_back(question);
  Message call;
  call.role = Role::kAssistant;
  call.tool_calls.push_back(ToolCall{"c1", "calc", Json::parse(R"({"expr":"2+2","opts":[1,-1,2.5,null,true]})")});
  // Null arguments are a value and not an absent field: the decoded checkpoint must still show
  // ["c2","noop",null], whereas an unset name or cache mark leaves no trace there.
  call.tool_calls.push_back(ToolCall{"c2", "noop", Json(nullptr)});
  state.messages.push_back(call);
  Message answer = Message::from_text(Role::kTool, "4");
  answer.tool_call_id = "c1";
  state.messages.push_back(answer);
  // 70000 is above 65535, so a count cut to 16 bits would come back as 4464 and fail the
  // comparisons.
  state.iterations = 70000;
  return state;
}

TEST(AgentState, WritesTheCheckpointBytes) {
  struct Case {
    const char* description;
    AgentState state;
    const char* expected;
  };
  AgentState one_message;
  one_message.messages.push_back(Message::from_text(Role::kUser, "Hi"));
  AgentState counted;
  counted.iterations = 128;
  // In the second case 92 opens the pair of messages and iterations, 91 a list of one message, and
  // 92 that message's role and content. Then a4 announces the four bytes of "user", 91 92 one part
  // with two fields, a4 and a2 the strings "text" and "Hi", and 00 the count. The count 128 is the
  // first that misses the one-byte range 0 to 127, so it becomes cc 80.
  const Case cases[] = {
      {"empty", AgentState{}, "92 90 00"},
      {"one user message", one_message, "92 91 92 a4 75 73 65 72 91 92 a4 74 65 78 74 a2 48 69 00"},
      {"iterations past a fixint", counted, "92 90 cc 80"},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(hex(test_case.state.write_msgpack()), test_case.expected) << test_case.description;
  }
}

TEST(AgentState, CheckpointBytesDecodeToThePositionalForm) {
  // Nothing in the system decodes these bytes (the form drops absent fields
  // without a placeholder, so it is not positional); decoding them as a
  // plain value shows every field in its place.
  const Json expected = Json::parse(R"([[
    ["system", [["text", "Be brief."]]],
    ["user", [["text", "What is \"2\" + 2?\n"], ["image", ["url", "https://example.com/a.png"]],
              ["image", ["base64", "image/png", "iVBORw0KGgo="]]], "ann", true],
    ["assistant", [], [["c1", "calc", {"expr": "2+2", "opts": [1, -1, 2.5, null, true]}], ["c2", "noop", null]]],
    ["tool", [["text", "4"]], "c1"]
  ], 70000])");
  EXPECT_EQ(json_from_msgpack(full_state().write_msgpack()), expected);
}

TEST(AgentState, ValueFormRoundTrips) {
  const AgentState state = full_state();
  const Json value = state.to_value();
  EXPECT_EQ(value["iterations"], Json(70000u));
  // Stops here on a wrong size, because the next line indexes element 3 of a constant array, which
  // is not bounds-checked.
  ASSERT_EQ(value["messages"].size(), 4u);
  EXPECT_EQ(value["messages"][3], state.messages[3].to_value());
  EXPECT_EQ(AgentState::from_value(value), state);
  // The value also survives its own MessagePack form.
  EXPECT_EQ(AgentState::from_value(json_from_msgpack([&] {
              // The writer fills a vector handed to it, so this lambda turns the call into an
              // expression that fits inside the comparison.
              std::vector<std::uint8_t> bytes;
              write_msgpack(value, bytes);
              return bytes;
            }())),
            state);
}

TEST(AgentState, ReadsDefaultsAndIgnoresUnknownMembers) {
  EXPECT_EQ(AgentState::from_value(Json::object()), AgentState{});
  AgentState read = AgentState::from_value(Json::parse(R"({"messages":[],"iterations":3,"extra":1})"));
  EXPECT_TRUE(read.messages.empty());
  EXPECT_EQ(read.iterations, 3u);
  EXPECT_EQ(AgentState::from_value(Json::parse(R"({"iterations":4294967295})")).iterations, 4294967295u);
  // Messages in any accepted form of the message rules.
  read = AgentState::from_value(Json::parse(R"({"messages":[{"role":{"user":null},"content":[["text","a"]]}]})"));
  // The role came as a map with a single key and a null value, the text part as a positional pair;
  // both must read as the plain message.
  EXPECT_EQ(read.messages, std::vector<Message>{Message::from_text(Role::kUser, "a")});
}

TEST(AgentState, RefusesValuesThatDoNotFit) {
  struct Case {
    const char* value;
    const char* message;
  };
  // A missing member falls back to its default, but a null one is refused, and so is 1.0 although
  // it is whole. 4294967296 is one past the largest accepted count. The case ending in "hi" has a
  // good first message, so the elements after it must be checked too.
  const Case cases[] = {
      {R"({"iterations":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"iterations":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"iterations":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"iterations":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"iterations":null})", "invalid type: null, expected u32"},
      {R"({"messages":{}})", "invalid type: map, expected a sequence"},
      {R"({"messages":null})", "invalid type: null, expected a sequence"},
      {R"({"messages":[{"role":"user"}]})", "missing field `content`"},
      {R"({"messages":[{"role":5,"content":[]}]})", "invalid type: integer `5`, expected string or map"},
      {R"({"messages":[{"role":{},"content":[]}]})", "invalid value: map, expected map with a single key"},
      {R"({"messages":[{"role":"admin","content":[]}]})",
       "unknown variant `admin`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"({"messages":[{"role":"user","content":[]},"hi"]})", "invalid type: string \"hi\", expected struct Message"},
      {R"([])", "invalid type: sequence, expected struct AgentState"},
  };
  for (const Case& test_case : cases) {
    try {
      AgentState state = AgentState::from_value(Json::parse(test_case.value));
      ADD_FAILURE() << test_case.value << " was accepted";
    } catch (const JsonError& error) {
      EXPECT_STREQ(error.what(), test_case.message) << test_case.value;
      // from_value sees a value that is already parsed, so there is no text position left to
      // report.
      EXPECT_FALSE(error.has_position());
    }
  }
}

}  // namespace
}  // namespace tarnwick::core
