/*
 * Holds the stored JSON form of messages fixed byte for byte, along with the wording and position
 * of the reader's failures. The row tables go through reread, which parses a text and writes the
 * message out again, or turns a JsonError into an "error: " string, so accepted and refused input
 * share one kind of comparison. Other tests build messages in code, write them and read them back.
 * A few drive one JsonReader over several values in turn, which works only if each read stops
 * right after its own value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::core {
namespace {

// The message read back and written again, or the reader's failure text.
std::string reread(std::string_view text) {
  // Both the parsing and the writing stand inside the try, but only JsonError becomes text.
  // Another exception type would leave the helper and fail the test.
  try {
    return Message::from_json(text).to_json();
  } catch (const JsonError& error) {
    return std::string("error: ") + error.what();
  }
}

// Same as reread, but through the entry point that takes raw bytes. The text is copied into a byte
// vector first, so input that is not UTF-8 arrives unchanged.
std::string reread_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  try {
    return Message::from_json_bytes(bytes).to_json();
  } catch (const JsonError& error) {
    return std::string("error: ") + error.what();
  }
}

// Sets every field the tests know of to something other than its default, so a field lost in
// writing or reading shows up as a difference. The two text parts stand apart with images between
// them, which the test of text() relies on.
Message full_message() {
  Message message;
  message.role = Role::kAssistant;
  message.content = {ContentPart::from_text("a"), ContentPart::from_image(ImageSource::from_url("http://x/y.png")),
                     ContentPart::from_image(ImageSource::from_base64("image/png", "iVBORw0=")),
                     ContentPart::from_text("b")};
  // The arguments are given as q, then n, so that the written form, n before q, shows the sorting
  // of object keys.
  message.tool_calls.push_back(ToolCall{"c1", "search", Json{{"q", "x"}, {"n", 2}}});
  message.tool_call_id = "c0";
  message.name = "bot";
  message.cache = true;
  return message;
}

TEST(MessageJson, WritesTheStoredFormByteForByte) {
  // Fields at their default are left out: no tool_calls, tool_call_id, name or cache appears here.
  // The role and the content are written even when the content is empty, as the rows below show,
  // and the reader refuses a message without either.
  EXPECT_EQ(Message::from_text(Role::kUser, "Hi").to_json(), R"({"role":"user","content":[{"type":"text","text":"Hi"}]})");
  Message call;
  call.role = Role::kAssistant;
  call.tool_calls.push_back(ToolCall{"c1", "search", Json{{"q", "x"}}});
  EXPECT_EQ(call.to_json(),
            R"({"role":"assistant","content":[],"tool_calls":[{"id":"c1","name":"search","arguments":{"q":"x"}}]})");
  Message answer = Message::from_text(Role::kTool, "42");
  answer.tool_call_id = "c1";
  answer.name = "search";
  answer.cache = true;
  // The optional members follow the content in a fixed order: tool_calls, tool_call_id, name,
  // cache. This message has no calls, so the list is absent and not written as [].
  EXPECT_EQ(answer.to_json(),
            R"({"role":"tool","content":[{"type":"text","text":"42"}],"tool_call_id":"c1","name":"search","cache":true})");
  Message system;
  system.role = Role::kSystem;
  EXPECT_EQ(system.to_json(), R"({"role":"system","content":[]})");
  EXPECT_EQ(full_message().to_json(),
            R"({"role":"assistant","content":[{"type":"text","text":"a"},)"
            R"({"type":"image","source":{"kind":"url","url":"http://x/y.png"}},)"
            R"({"type":"image","source":{"kind":"base64","media_type":"image/png","data":"iVBORw0="}},)"
            R"({"type":"text","text":"b"}],"tool_calls":[{"id":"c1","name":"search","arguments":{"n":2,"q":"x"}}],)"
            R"("tool_call_id":"c0","name":"bot","cache":true})");
}

TEST(MessageJson, EscapesTextsMinimally) {
  Message message = Message::from_text(Role::kUser, "q\"l\n\x01\xc3\xa9/\\");
  EXPECT_EQ(message.to_json(), "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"q\\\"l\\n\\u0001\xc3\xa9/\\\\\"}]}");
}

TEST(MessageJson, ReadsBackEqualMessages) {
  // The second message holds one text part with an empty text, which must not collapse into empty
  // content.
  std::vector<Message> messages = {full_message(), Message::from_text(Role::kSystem, ""), Message{}};
  messages[2].role = Role::kTool;
  // A call keeps its members even when they are empty or null. Its id and name are written as ""
  // and its arguments as null, because the reader requires all three.
  messages[2].tool_calls.push_back(ToolCall{"", "", Json(nullptr)});
  for (const Message& message : messages) {
    std::string text = message.to_json();
    Message read = Message::from_json(text);
    // Equality of the values alone would miss a change in spelling, and equality of the texts
    // alone would miss a field that the writer drops, so both are compared.
    EXPECT_EQ(read, message) << text;
    EXPECT_EQ(read.to_json(), text);
  }
}

TEST(MessageJson, ElementFormHasTheSameBytes) {
  std::vector<Message> messages = {full_message(), Message::from_text(Role::kUser, "Hi")};
  std::string array;
  write_json_messages(array, messages);
  EXPECT_EQ(array, "[" + messages[0].to_json() + "," + messages[1].to_json() + "]");

  // An enclosing reader reads the elements and keeps what follows.
  std::string snapshot = R"({"version":1,"system":)" + messages[1].to_json() + R"(,"history":)" + array + "}";
  // The loop below works as an enclosing reader would: the elements are read in place from the one
  // reader, without first cutting each message out as its own string.
  JsonReader reader(snapshot);
  reader.begin_object();
  std::vector<Message> history;
  std::optional<Message> system;
  // An empty key ends the loop. "version" matches neither branch and its value 1 is left unread,
  // so the next call of next_key has to pass over that value before it can give "system".
  while (auto key = reader.next_key()) {
    if (*key == "system") {
      // Takes exactly one message and leaves the reader behind its closing brace, where next_key
      // can go on to "history".
      system = Message::read_json(reader);
    } else if (*key == "history") {
      reader.begin_array();
      while (reader.next_element()) history.push_back(Message::read_json(reader));
      reader.end_array();
    }
  }
  // The braces and brackets are closed by the code that opened them. finish comes last, since it
  // accepts nothing after the snapshot and the closing brace must be consumed by then.
  reader.end_object();
  reader.finish();
  // The optional is compared as a whole, so a "system" member that was never met counts as a
  // difference and is not dereferenced.
  EXPECT_EQ(system, messages[1]);
  EXPECT_EQ(history, messages);
}

TEST(MessageJson, TextJoinsTextPartsOnly) {
  // The texts "a" and "b" are joined with nothing between them, and the images that separate them
  // leave no trace.
  EXPECT_EQ(full_message().text(), "ab");
  EXPECT_EQ(Message{}.text(), "");
  Message images;
  images.content = {ContentPart::from_image(ImageSource::from_url("u"))};
  EXPECT_EQ(images.text(), "");
}

// Many input spellings lead to one stored form. Whatever the row looks like, the output has the
// members in their fixed order, defaults left out and positional arrays turned into objects, so
// writing a message again also normalises it.
TEST(MessageJson, ReadsEveryAcceptedForm) {
  // In the array form of a message the places are role, content, tool_calls, tool_call_id, name
  // and cache. The row ["tool",[["text","x"]],[],"c1",null,true] therefore has no calls and no
  // name, and both are missing from its output. Only the first two places are required.
  struct Case {
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      // Members in any order, unknown ones skipped whatever they hold.
      {R"({"content":[],"role":"user"})", R"({"role":"user","content":[]})"},
      {R"({"role":"user","content":[],"extra":{"x":[1,2]},"more":"\ud800"})", R"({"role":"user","content":[]})"},
      {" \t\r\n{ \"role\" : \"user\" , \"content\" : [ ] } \n", R"({"role":"user","content":[]})"},
      // Defaults and nulls.
      {R"({"role":"user","content":[],"tool_call_id":null,"name":null,"cache":false,"tool_calls":[]})",
       R"({"role":"user","content":[]})"},
      // The one-member object form of a role.
      {R"({"role":{"tool":null},"content":[]})", R"({"role":"tool","content":[]})"},
      // Arguments: any value, objects come out sorted.
      {R"({"role":"assistant","content":[],"tool_calls":[{"id":"c1","name":"f","arguments":{"b":1,"a":2}}]})",
       R"({"role":"assistant","content":[],"tool_calls":[{"id":"c1","name":"f","arguments":{"a":2,"b":1}}]})"},
      {R"({"role":"assistant","content":[],"tool_calls":[{"arguments":null,"x":1,"name":"f","id":"c1"}]})",
       R"({"role":"assistant","content":[],"tool_calls":[{"id":"c1","name":"f","arguments":null}]})"},
      {R"({"role":"assistant","content":[],"tool_calls":[["c1","f",[1.50,-0,1E2,"\u00e9"]]]})",
       "{\"role\":\"assistant\",\"content\":[],\"tool_calls\":[{\"id\":\"c1\",\"name\":\"f\",\"arguments\":[1.5,-0.0,100.0,\"\xc3\xa9\"]}]}"},
      // The array form, later fields optional.
      {R"(["user",[]])", R"({"role":"user","content":[]})"},
      {R"(["tool",[["text","x"]],[],"c1",null,true])",
       R"({"role":"tool","content":[{"type":"text","text":"x"}],"tool_call_id":"c1","cache":true})"},
      // Content parts: tag anywhere, unknown members dropped, positional forms, number kinds.
      {R"({"role":"user","content":[{"text":"a","type":"text"}]})", R"({"role":"user","content":[{"type":"text","text":"a"}]})"},
      {R"({"role":"user","content":[{"type":"text","text":"a","note":{"x":[1,2,null]}}]})",
       R"({"role":"user","content":[{"type":"text","text":"a"}]})"},
      {R"({"role":"user","content":[["text","a"],["image",["url","u"]],["image",[1,"m","d"]]]})",
       R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image","source":{"kind":"url","url":"u"}},)"
       R"({"type":"image","source":{"kind":"base64","media_type":"m","data":"d"}}]})"},
      {R"({"role":"user","content":[{"type":"image","source":{"kind":1,"media_type":"m","data":"d","x":0}}]})",
       R"({"role":"user","content":[{"type":"image","source":{"kind":"base64","media_type":"m","data":"d"}}]})"},
      {R"({"role":"user","content":[{"source":{"url":"u","kind":0},"type":"image"}]})",
       R"({"role":"user","content":[{"type":"image","source":{"kind":"url","url":"u"}}]})"},
      {R"({"role":"user","content":[{"type":"text","text":""},{"type":"image","source":{"kind":"url","url":""}},)"
       R"({"type":"image","source":{"kind":"base64","media_type":"","data":""}}]})",
       R"({"role":"user","content":[{"type":"text","text":""},{"type":"image","source":{"kind":"url","url":""}},)"
       R"({"type":"image","source":{"kind":"base64","media_type":"","data":""}}]})"},
  };
  for (const Case& test_case : cases) EXPECT_EQ(reread(test_case.input), test_case.written) << test_case.input;
}

// Every row of the failure tables, with the position where the reader stopped.
TEST(MessageJson, RefusesWithTheRecordWording) {
  // The failure text ends with the position the reader had reached, so a row fixes when a check is
  // made as well as what it says. A missing field is known only at the closing brace:
  // {"role":"user"} is 15 bytes long and reports column 15. A bad role is refused at the end of
  // its value, before the absent content is noticed.
  struct Case {
    std::string input;
    std::string failure;
  };
  // A repeated key is refused before its colon is read. The second "role" ends at column 34 and is
  // reported there. The second "content" ends at column 37 but is reported at 38, because the
  // space before its colon has been passed by then. A wrong scalar is read to its end first, so
  // "hi" and null both give column 29, while an object is refused unopened, at column 25.
  const Case cases[] = {
      // Missing, repeated and unknown values of the message.
      {R"({"content":[]})", "missing field `role` at line 1 column 14"},
      {R"({"role":"user"})", "missing field `content` at line 1 column 15"},
      {R"({"role":"admin"})",
       "unknown variant `admin`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 15"},
      {R"({"role":"User","content":[]})",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 14"},
      {R"({"role":"user","content":[],"role":"user"})", "duplicate field `role` at line 1 column 34"},
      {R"({"role":"user","content":[],"content" :[]})", "duplicate field `content` at line 1 column 38"},
      {R"({"role":"user","cache":true,"content":[],"cache":true})", "duplicate field `cache` at line 1 column 48"},
      // Wrong JSON kinds.
      {R"({"role":"user","content":"hi"})", "invalid type: string \"hi\", expected a sequence at line 1 column 29"},
      {R"({"role":"user","content":null})", "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"role":"user","content":{}})", "invalid type: map, expected a sequence at line 1 column 25"},
      {R"({"role":"user","content":[],"tool_calls":null})", "invalid type: null, expected a sequence at line 1 column 45"},
      {R"({"role":"user","content":[],"cache":1})", "invalid type: integer `1`, expected a boolean at line 1 column 37"},
      {R"({"role":"user","content":[],"cache":null})", "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"role":"user","content":[],"name":5})", "invalid type: integer `5`, expected a string at line 1 column 36"},
      {R"({"role":"user","content":[],"tool_call_id":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 47"},
      {R"("x")", "invalid type: string \"x\", expected struct Message at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct Message at line 1 column 1"},
      {"null", "invalid type: null, expected struct Message at line 1 column 4"},
      // The role's other forms.
      {R"({"role":5,"content":[]})", "expected value at line 1 column 9"},
      {R"({"role":null,"content":[]})", "expected value at line 1 column 9"},
      {R"({"role":["user"],"content":[]})", "expected value at line 1 column 9"},
      {R"({"role":{},"content":[]})", "expected value at line 1 column 10"},
      {R"({"role":{"user":1},"content":[]})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {R"({"role":{"user":null,"x":1},"content":[]})", "expected value at line 1 column 20"},
      {R"({"role":{"admin":null},"content":[]})",
       "unknown variant `admin`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 16"},
      // Tool calls.
      {R"({"role":"assistant","content":[],"tool_calls":[{"id":"c1","name":"f"}]})",
       "missing field `arguments` at line 1 column 69"},
      {R"({"role":"assistant","content":[],"tool_calls":[{"arguments":1}]})", "missing field `id` at line 1 column 62"},
      {R"({"role":"assistant","content":[],"tool_calls":[{"id":"c1","arguments":1}]})",
       "missing field `name` at line 1 column 72"},
      {R"({"role":"assistant","content":[],"tool_calls":[{"id":"c1","id":"c2"}]})",
       "duplicate field `id` at line 1 column 62"},
      {R"({"role":"assistant","content":[],"tool_calls":[["c1","f"]]})",
       "invalid length 2, expected struct ToolCall with 3 elements at line 1 column 57"},
      {R"({"role":"assistant","content":[],"tool_calls":[[]]})",
       "invalid length 0, expected struct ToolCall with 3 elements at line 1 column 49"},
      {R"({"role":"assistant","content":[],"tool_calls":[["c1","f",{},4]]})", "trailing characters at line 1 column 61"},
      {R"({"role":"assistant","content":[],"tool_calls":["c1"]})",
       "invalid type: string \"c1\", expected struct ToolCall at line 1 column 51"},
      {R"({"role":"assistant","content":[],"tool_calls":[{"id":1,"name":"f","arguments":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 54"},
      // The array form.
      {"[]", "invalid length 0, expected struct Message with 6 elements at line 1 column 2"},
      {R"(["user"])", "invalid length 1, expected struct Message with 6 elements at line 1 column 8"},
      {R"(["user",[],[],null,null,false,7])", "trailing characters at line 1 column 31"},
      // After the message.
      {R"({"role":"user","content":[]} x)", "trailing characters at line 1 column 30"},
      {R"({"role":"user","content":[]}{})", "trailing characters at line 1 column 29"},
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"role":"user",)", "EOF while parsing a value at line 1 column 15"},
      {R"({"role":"user","content":[],})", "trailing comma at line 1 column 29"},
      {"{\"role\":\"user\",\n\"content\":[}", "expected value at line 2 column 12"},
  };
  // Tool calls are checked as they are read, so an id of 1 fails at column 54, on the number
  // itself. With several fields missing, id is named before name. In the array forms of a message
  // and of a call, a surplus element gives "trailing characters" at that element, and too few give
  // "invalid length" at the closing bracket.
  for (const Case& test_case : cases) EXPECT_EQ(reread(test_case.input), "error: " + test_case.failure) << test_case.input;
}

// A part's tag may come after its other members, so those can be judged only once the part has
// been read. Failures of the tag stop the reader at once, at the tag. Failures of the other fields
// are reported at the end of the part, wherever the field stood.
TEST(MessageJson, RefusesContentPartsWithTheRecordWording) {
  // Take {"type":"text","text":1,"text":"b"}: the part opens at column 27 and its closing brace is
  // at 61. The integer stands at 49, yet the failure says 61. A second "type" key in the same
  // place is refused at 47, where that key ends.
  struct Case {
    std::string parts;  // the content array
    // The rule reaches into image sources as well. A "kind" of 2 stands at column 60, but the
    // failure carries column 72, the brace that closes the whole part and not the one at 71 that
    // closes the source. Moving the source check to an earlier moment would change these columns.
    std::string failure;
  };
  // The content array starts at column 26 of {"role":"user","content":[...]}.
  const Case cases[] = {
      {R"([{"type":"text","type":"text","text":"a"}])", "duplicate field `type` at line 1 column 47"},
      {R"([{"type":"text","type":7}])", "duplicate field `type` at line 1 column 47"},
      {R"([{"type":"text","text":"a","text":"b"}])", "duplicate field `text` at line 1 column 63"},
      // The first "text" member decides: its type error before any duplicate.
      {R"([{"type":"text","text":1,"text":"b"}])", "invalid type: integer `1`, expected a string at line 1 column 61"},
      {R"([{"text":1,"type":"text","text":"b"}])", "invalid type: integer `1`, expected a string at line 1 column 61"},
      {R"([{"type":"text","text":"a","text":1}])", "duplicate field `text` at line 1 column 61"},
      {R"([{"text":"a","type":"text","text":"b"}])", "duplicate field `text` at line 1 column 63"},
      {R"([{"type":"Text","text":"a"}])", "unknown variant `Text`, expected `text` or `image` at line 1 column 40"},
      {R"([{"type":"image_url","image_url":{"url":"u"}}])",
       "unknown variant `image_url`, expected `text` or `image` at line 1 column 45"},
      {R"([{"type":1,"text":"a"}])", "invalid type: integer `1`, expected variant identifier at line 1 column 35"},
      {R"([{"type":null}])", "invalid type: null, expected variant identifier at line 1 column 38"},
      {R"([{"type":"text","x":1,"type":"x"}])", "duplicate field `type` at line 1 column 53"},
      {R"([{"text":"a"}])", "missing field `type` at line 1 column 38"},
      {R"([[]])", "missing field `type` at line 1 column 28"},
      {R"(["hi"])", "invalid type: string \"hi\", expected internally tagged enum ContentPart at line 1 column 30"},
      {R"([null])", "invalid type: null, expected internally tagged enum ContentPart at line 1 column 30"},
      {R"([1.0])", "invalid type: floating point `1.0`, expected internally tagged enum ContentPart at line 1 column 29"},
      {R"([{"type":"text"}])", "missing field `text` at line 1 column 41"},
      {R"([{"type":"text","text":null}])", "invalid type: null, expected a string at line 1 column 53"},
      {R"([{"type":"text","text":["a"]}])", "invalid type: sequence, expected a string at line 1 column 54"},
      {R"([{"type":"image"}])", "missing field `source` at line 1 column 42"},
      {R"([{"type":"image","source":{"kind":"url","url":"u"},"source":1}])",
       "duplicate field `source` at line 1 column 87"},
      {R"([{"type":"image","source":"u"}])",
       "invalid type: string \"u\", expected internally tagged enum ImageSource at line 1 column 55"},
      {R"([{"type":"image","source":{"url":"u"}}])", "missing field `kind` at line 1 column 63"},
      {R"([{"type":"image","source":{"kind":"url","kind":"url","url":"u"}}])",
       "duplicate field `kind` at line 1 column 89"},
      {R"([{"type":"image","source":{"kind":"file","path":"p"}}])",
       "unknown variant `file`, expected `url` or `base64` at line 1 column 78"},
      {R"([{"type":"image","source":{"kind":2,"url":"u"}}])",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 72"},
      {R"([{"type":"image","source":{"kind":1.0,"url":"u"}}])",
       "invalid type: floating point `1.0`, expected variant identifier at line 1 column 74"},
      {R"([{"type":"image","source":{"kind":-1,"url":"u"}}])",
       "invalid type: integer `-1`, expected variant identifier at line 1 column 73"},
      {R"([{"type":"image","source":{"kind":true,"url":"u"}}])",
       "invalid type: boolean `true`, expected variant identifier at line 1 column 75"},
      {R"([{"type":"image","source":{"kind":"base64"}}])", "missing field `media_type` at line 1 column 69"},
      {R"([{"type":"image","source":{"kind":"base64","media_type":"m"}}])", "missing field `data` at line 1 column 86"},
      {R"([{"type":"image","source":{"kind":"url"}}])", "missing field `url` at line 1 column 66"},
      {R"([{"type":"image","source":{"kind":"url","url":"a","url":"b"}}])", "duplicate field `url` at line 1 column 86"},
      {R"([{"type":"image","source":{"kind":"url","url":5}}])",
       "invalid type: integer `5`, expected a string at line 1 column 74"},
      {R"([{"type":"image","source":{"kind":"base64","media_type":"m","data":{}}}])",
       "invalid type: map, expected a string at line 1 column 96"},
      {R"([["text"]])", "invalid length 0, expected struct variant ContentPart::Text with 1 element at line 1 column 34"},
      {R"([["image"]])", "invalid length 0, expected struct variant ContentPart::Image with 1 element at line 1 column 35"},
      {R"([["text","a","b"]])", "invalid length 2, expected 1 element in sequence at line 1 column 42"},
      {R"([["image",["url"]]])", "invalid length 0, expected struct variant ImageSource::Url with 1 element at line 1 column 43"},
      {R"([["image",["url","u","v"]]])", "invalid length 2, expected 1 element in sequence at line 1 column 51"},
      {R"([["image",["base64","m"]]])",
       "invalid length 1, expected struct variant ImageSource::Base64 with 2 elements at line 1 column 50"},
      {R"([["image",["base64","m","d","e"]]])", "invalid length 3, expected 2 elements in sequence at line 1 column 58"},
      {R"([["image",[]]])", "missing field `kind` at line 1 column 38"},
      {R"([["image",null]])", "invalid type: null, expected internally tagged enum ImageSource at line 1 column 40"},
      {R"([[5]])", "invalid type: integer `5`, expected variant identifier at line 1 column 28"},
      // Failures met while the part is read come before its field failures.
      {R"([{"type":"text","text":5,"x":[}])", "expected value at line 1 column 56"},
      {R"([{"text":5,"type":"x"}])", "unknown variant `x`, expected `text` or `image` at line 1 column 46"},
  };
  // In positional parts the tag is not counted: ["text"] has length 0 and ["text","a","b"] has
  // length 2. Unlike calls and messages, a surplus element here gives "invalid length" at the
  // closing bracket. An empty array has no tag at all and fails with the missing `type` or `kind`.
  for (const Case& test_case : cases) {
    // The prefix up to the content value is 25 bytes long, so a column in the table less 25 is the
    // place within parts.
    std::string message = R"({"role":"user","content":)" + test_case.parts + "}";
    EXPECT_EQ(reread(message), "error: " + test_case.failure) << message;
  }
}

// Each case pairs the deepest nesting that passes with one level more. The limit counts every open
// object and array from the message down, so the depth left for a value depends on where it
// stands.
TEST(MessageJson, LimitsNestingTo127LevelsCountingTheMessage) {
  // message {, tool_calls [, tool call {, then the arguments.
  auto with_arguments_depth = [](int depth) {
    return R"({"role":"assistant","content":[],"tool_calls":[{"id":"c","name":"f","arguments":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}]}";
  };
  // Three levels are open before the arguments, and 3 + 124 = 127. The first six characters are
  // enough to tell a written message from "error:", which has the same length, without spelling
  // out the brackets.
  EXPECT_EQ(reread(with_arguments_depth(124)).substr(0, 6), "{\"role");
  // The arguments start at column 81, so the 125th bracket, the one that would open level 128,
  // stands at 81 + 124 = 205.
  EXPECT_EQ(reread(with_arguments_depth(125)), "error: recursion limit exceeded at line 1 column 205");
  // message {, content [, part {, then a member of the part.
  auto with_part_member_depth = [](int depth) {
    return R"({"role":"user","content":[{"type":"text","text":"t","x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}]}";
  };
  EXPECT_EQ(reread(with_part_member_depth(124)), R"({"role":"user","content":[{"type":"text","text":"t"}]})");
  // The member x is dropped from the output but still counts towards the limit. Its first bracket
  // is at column 57, and 57 + 124 = 181.
  EXPECT_EQ(reread(with_part_member_depth(125)), "error: recursion limit exceeded at line 1 column 181");
  // Unknown members are skipped, within the same limit.
  auto with_unknown_depth = [](int depth) {
    return R"({"role":"user","content":[],"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Here only the message itself is open, so 126 levels remain.
  EXPECT_EQ(reread(with_unknown_depth(126)), R"({"role":"user","content":[]})");
  EXPECT_EQ(reread(with_unknown_depth(127)), "error: recursion limit exceeded at line 1 column 159");
  // The same column as for 127 brackets shows that the reader stops at the first bracket too many
  // and does not go through the other thousands, so deep input cannot use up the stack.
  EXPECT_EQ(reread(with_unknown_depth(30000)), "error: recursion limit exceeded at line 1 column 159");
  // message {, tool_calls [, tool call {, then a member the call does not know.
  auto with_unknown_call_member_depth = [](int depth) {
    return R"({"role":"assistant","content":[],"tool_calls":[{"id":"c","name":"f","arguments":1,"x":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}]}";
  };
  EXPECT_EQ(reread(with_unknown_call_member_depth(124)).substr(0, 6), "{\"role");
  // A call's unknown member shares the limit of its arguments. It starts at column 87, and 87 +
  // 124 = 211.
  EXPECT_EQ(reread(with_unknown_call_member_depth(125)), "error: recursion limit exceeded at line 1 column 211");
}

// Bad bytes are refused in values that are kept, in keys, and in a part's unknown members, which
// are read along with the part. Only the values of the message's own unknown members go unchecked,
// while their keys are still checked.
TEST(MessageJson, BytesMustBeUtf8WhereTheReaderTakesThem) {
  struct Case {
    std::string input;
    std::string result;
  };
  // The failure is reported at the closing quote, not at the bad byte, and columns count bytes: in
  // the first row \xff is at column 51 and the quote at 52. The rows cover a byte that UTF-8 never
  // uses, a lead byte followed by an ordinary character, and a three-byte sequence cut off after
  // two.
  const Case cases[] = {
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\xff\"}]}",
       "error: invalid unicode code point at line 1 column 52"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\",\"x\":\"\xff\"}]}",
       "error: invalid unicode code point at line 1 column 59"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\",\"\xff\":1}]}",
       "error: invalid unicode code point at line 1 column 55"},
      {"{\"role\":\"user\",\"content\":[],\"name\":\"\xc3\x28\"}", "error: invalid unicode code point at line 1 column 39"},
      {"{\"role\":\"assistant\",\"content\":[],\"tool_calls\":[[\"c\",\"f\",{\"k\":\"\xe2\x82\"}]]}",
       "error: invalid unicode code point at line 1 column 65"},
      {"{\"role\":\"user\",\"content\":[],\"\xff\":1}", "error: invalid unicode code point at line 1 column 31"},
      // The message's own unknown members are skipped unchecked.
      {"{\"role\":\"user\",\"content\":[],\"x\":\"\xff\",\"y\":[\"\xfe\"]}", R"({"role":"user","content":[]})"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\xc3\xa9\"}]}",
       "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\xc3\xa9\"}]}"},
  };
  for (const Case& test_case : cases) {
    // Both entry points must agree, so taking a string gives no exemption from the UTF-8 check.
    EXPECT_EQ(reread_bytes(test_case.input), test_case.result) << test_case.input;
    EXPECT_EQ(reread(test_case.input), test_case.result) << test_case.input;
  }
}

TEST(ContentPartJson, ReadsOnePartOrAListAtTheReader) {
  // The input holds two values one after the other, a list and then a single part. Reading the
  // list has to stop behind its closing bracket, or the part that follows could not be read from
  // the same reader.
  JsonReader reader(R"([{"type":"text","text":"a"}, ["image", ["url", "u"]]] {"type":"text","text":"z"})");
  std::vector<ContentPart> parts = ContentPart::read_json_list(reader);
  // An ASSERT ends the test here on a wrong count, so parts[0] and parts[1] below are not read out
  // of range.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], ContentPart::from_text("a"));
  EXPECT_EQ(parts[1], ContentPart::from_image(ImageSource::from_url("u")));
  EXPECT_EQ(ContentPart::read_json(reader), ContentPart::from_text("z"));
  // Succeeds only once both values have been taken, which is why it comes after the second read.
  reader.finish();

  std::string written;
  // The part came in as ["image", ["url", "u"]] and goes out in the object form, as no part
  // remembers how it was spelled.
  parts[1].write_json(written);
  EXPECT_EQ(written, R"({"type":"image","source":{"kind":"url","url":"u"}})");
}

}  // namespace
}  // namespace tarnwick::core
