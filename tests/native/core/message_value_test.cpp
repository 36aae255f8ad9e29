/*
 * Pins how a message converts to and from an in-memory JSON value: the object that to_value
 * builds, the shapes from_value accepts, and the wording of its refusals. Most inputs run through
 * a helper that parses text, reads the message and prints it again, so successes and errors share
 * one table of strings. A parsed value has no line or column, so the expected errors name none.
 * Values built in code, whose integers are stored differently, get a separate test.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tarnwick/core/message.hpp"

namespace tarnwick::core {
namespace {

// Turns either outcome into one string: the message's JSON text, or the error text behind "error:
// ". Parsing is inside the try too, so a JsonError from either step ends up in the result.
std::string from_value(const char* text) {
  try {
    return Message::from_value(parse_json(text)).to_json();
  } catch (const JsonError& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(MessageValue, ToValueIsTheJsonFormAsAValue) {
  Message message = Message::from_text(Role::kTool, "42");
  message.tool_calls.push_back(ToolCall{"c1", "f", Json{{"b", 1}, {"a", -1}}});
  message.tool_call_id = "c1";
  message.cache = true;
  Json value = message.to_value();
  // Keys are sorted at each level, so the arguments print "a" before "b" although they were built
  // the other way round. The name was never set and is left out rather than written as null.
  EXPECT_EQ(to_json_text(value),
            R"({"cache":true,"content":[{"text":"42","type":"text"}],"role":"tool",)"
            R"("tool_call_id":"c1","tool_calls":[{"arguments":{"a":-1,"b":1},"id":"c1","name":"f"}]})");
  EXPECT_EQ(Message::from_value(value), message);
  EXPECT_EQ(parse_json(message.to_json()), value);

  // Covers both image source kinds in one message, since the first message holds just text.
  Message image;
  image.content = {ContentPart::from_image(ImageSource::from_base64("m", "d")),
                   ContentPart::from_image(ImageSource::from_url("u"))};
  EXPECT_EQ(Message::from_value(image.to_value()), image);
}

TEST(MessageValue, ReadsByTheSameRulesWithoutPositions) {
  struct Case {
    const char* input;
    const char* result;
  };
  // An object is matched by key and ignores unknown ones such as "x". An array is matched by
  // position: role, content, tool_calls, tool_call_id, name, cache, so
  // ["user",[],[],null,"n",true] sets name and cache, and a seventh element is refused. A role may
  // also be a map with exactly one key whose value is null. A kind may be a number: 1 selects
  // base64, 2 is out of range, and -2 is refused as the wrong type because a variant number has to
  // be unsigned.
  const Case cases[] = {
      {R"({"role":"user","content":[]})", R"({"role":"user","content":[]})"},
      {R"({"role":{"user":null},"content":[["text","a"]],"x":1})",
       R"({"role":"user","content":[{"type":"text","text":"a"}]})"},
      {R"(["user",[],[],null,"n",true])", R"({"role":"user","content":[],"name":"n","cache":true})"},
      {R"({"role":"user","content":[{"type":"image","source":{"kind":1,"media_type":"m","data":"d"}}]})",
       R"({"role":"user","content":[{"type":"image","source":{"kind":"base64","media_type":"m","data":"d"}}]})"},
      {R"({"role":"user"})", "error: missing field `content`"},
      {R"({"content":[]})", "error: missing field `role`"},
      {R"({"role":"admin","content":[]})",
       "error: unknown variant `admin`, expected one of `system`, `user`, `assistant`, `tool`"},
      // Members are taken in key order: "content" is looked at before "role".
      {R"({"role":"admin","content":"hi"})", "error: invalid type: string \"hi\", expected a sequence"},
      {R"({"role":5,"content":[]})", "error: invalid type: integer `5`, expected string or map"},
      {R"({"role":null,"content":[]})", "error: invalid type: null, expected string or map"},
      {R"({"role":{},"content":[]})", "error: invalid value: map, expected map with a single key"},
      {R"({"role":{"user":null,"tool":null},"content":[]})", "error: invalid value: map, expected map with a single key"},
      {R"({"role":{"user":1},"content":[]})", "error: invalid type: integer `1`, expected unit"},
      {R"({"role":"user","content":[],"cache":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"role":"user","content":[],"tool_calls":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"role":"user","content":[],"tool_calls":[{"id":"c","name":"f"}]})", "error: missing field `arguments`"},
      {R"({"role":"user","content":[],"tool_calls":[["c","f"]]})",
       "error: invalid length 2, expected struct ToolCall with 3 elements"},
      {R"({"role":"user","content":[],"tool_calls":[["c","f",1,2]]})",
       "error: invalid length 4, expected fewer elements in array"},
      {R"({"role":"user","content":[],"tool_calls":[7]})", "error: invalid type: integer `7`, expected struct ToolCall"},
      {"[]", "error: invalid length 0, expected struct Message with 6 elements"},
      {R"(["user"])", "error: invalid length 1, expected struct Message with 6 elements"},
      {R"(["user",[],[],null,null,false,1])", "error: invalid length 7, expected fewer elements in array"},
      {"true", "error: invalid type: boolean `true`, expected struct Message"},
      {R"({"role":"user","content":["hi"]})",
       "error: invalid type: string \"hi\", expected internally tagged enum ContentPart"},
      {R"({"role":"user","content":[{"type":1}]})", "error: invalid type: integer `1`, expected variant identifier"},
      {R"({"role":"user","content":[{"type":"text"}]})", "error: missing field `text`"},
      {R"({"role":"user","content":[{"text":"a"}]})", "error: missing field `type`"},
      {R"({"role":"user","content":[[1,"a"]]})", "error: invalid type: integer `1`, expected variant identifier"},
      {R"({"role":"user","content":[{"type":"image","source":{"kind":2}}]})",
       "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"role":"user","content":[{"type":"image","source":{"kind":-2}}]})",
       "error: invalid type: integer `-2`, expected variant identifier"},
      {R"({"role":"user","content":[{"type":"image","source":{"kind":0.5}}]})",
       "error: invalid type: floating point `0.5`, expected variant identifier"},
  };
  for (const Case& test_case : cases) EXPECT_EQ(from_value(test_case.input), test_case.result) << test_case.input;
}

// The table above holds parsed text, where nlohmann stores non-negative integers as unsigned. A
// C++ int literal is stored as signed, so this path needs its own check.
TEST(MessageValue, IntegersBuiltInCodeCountAsUnsignedTags) {
  // Json(1) holds a signed integer; as a tag it is the variant number 1.
  Json part = Json{{"type", "image"}, {"source", Json{{"kind", 1}, {"media_type", "m"}, {"data", "d"}}}};
  EXPECT_EQ(ContentPart::from_value(part), ContentPart::from_image(ImageSource::from_base64("m", "d")));
}

}  // namespace
}  // namespace tarnwick::core
