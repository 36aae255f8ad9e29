// The conversation vocabulary: Message, Role, ContentPart, ImageSource and
// ToolCall, and the one JSON form of a message, which chat histories store,
// memory snapshots embed and the response cache hashes. Its bytes are stable
// forever: members in declaration order, optional members only when present,
// compact, minimal escaping (json.hpp).
//
//   {"role":"user","content":[{"type":"text","text":"Hi"}]}
//   {"role":"assistant","content":[],"tool_calls":[{"id":"c1","name":"search","arguments":{"q":"x"}}]}
//   {"role":"tool","content":[{"type":"text","text":"42"}],"tool_call_id":"c1","name":"search","cache":true}
//
// Messages are plain values: copies share nothing. All functions are pure and
// may run on any thread at once. Readers throw JsonError (json.hpp) with the
// record wording, positioned when read from text or bytes; nothing partial is
// returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {

class JsonReader;

// Who speaks. Enumerators are written by name ("system", "user", "assistant",
// "tool") and positioned in persisted forms: append, never renumber.
enum class Role : std::uint8_t { kSystem, kUser, kAssistant, kTool };

// The JSON name of a role.
std::string_view role_name(Role role) noexcept;

// Where an image comes from: a choice of Url (tag "url") and Base64 (tag
// "base64": the media type and the bytes as base64 text without any prefix).
// Nothing checks the values.
struct ImageSource {
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct Base64 {
    std::string media_type;
    std::string data;
    bool operator==(const Base64&) const = default;
  };

  std::variant<Url, Base64> value;

  static ImageSource from_url(std::string url);
  static ImageSource from_base64(std::string media_type, std::string data);

  bool is_url() const noexcept { return std::holds_alternative<Url>(value); }
  bool operator==(const ImageSource&) const = default;

  // Appends {"kind":"url","url":U} or {"kind":"base64","media_type":M,"data":D}.
  void write_json(std::string& out) const;
};

// One piece of a message's content: a choice of Text (tag "text") and Image
// (tag "image"), in that order.
struct ContentPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    ImageSource source;
    bool operator==(const Image&) const = default;
  };

  std::variant<Text, Image> value;

  static ContentPart from_text(std::string text);
  static ContentPart from_image(ImageSource source);

  bool is_text() const noexcept { return std::holds_alternative<Text>(value); }
  // The text of a text part; nullptr for an image.
  const std::string* text_if() const noexcept;
  bool operator==(const ContentPart&) const = default;

  // Appends {"type":"text","text":T} or {"type":"image","source":S}.
  void write_json(std::string& out) const;

  // Reads one part at the reader: an object tagged by "type" (anywhere among
  // its members; unknown members skipped) or the positional array form
  // ["text", T] / ["image", S].
  static ContentPart read_json(JsonReader& reader);
  // Reads a JSON array of parts and leaves the reader after its bracket.
  static std::vector<ContentPart> read_json_list(JsonReader& reader);
  // The same rules applied to an already parsed value (no positions).
  static ContentPart from_value(const Json& value);
  static std::vector<ContentPart> list_from_value(const Json& value);
};

// One tool invocation requested by the model.
struct ToolCall {
  std::string id;     // chosen by the model; a tool-role answer refers to it
  std::string name;   // the tool to call
  BoxedJson arguments;  // any JSON value, normally an object

  bool operator==(const ToolCall&) const = default;

  // Appends {"id":I,"name":N,"arguments":A} (A with sorted keys).
  void write_json(std::string& out) const;
  // Reads an object with "id", "name", "arguments" (all required) or the
  // array [id, name, arguments].
  static ToolCall read_json(JsonReader& reader);
  static ToolCall from_value(const Json& value);
};

// The unit of every conversation.
struct Message {
  Role role = Role::kUser;
  std::vector<ContentPart> content;        // may be empty
  std::vector<ToolCall> tool_calls;         // requested by an assistant message
  std::optional<std::string> tool_call_id;  // on a tool message: the call it answers
  std::optional<std::string> name;          // participant or tool name
  bool cache = false;                       // a prompt-cache breakpoint

  bool operator==(const Message&) const = default;

  // A message holding exactly one text part.
  static Message from_text(Role role, std::string text);

  // The texts of all text parts, in order, joined with no separator.
  std::string text() const;

  // The JSON text of this message. Cannot fail.
  std::string to_json() const;
  // Appends the same bytes to `out` (a message inside an enclosing document).
  void write_json(std::string& out) const;
  // The JSON form as a general value (object members in key order).
  Json to_value() const;

  // Reads one message from a whole JSON text: an object (members in any
  // order, unknown ones skipped) or the array form in declaration order;
  // only whitespace may follow.
  static Message from_json(std::string_view text);
  // The same from bytes: every string taken is checked for UTF-8.
  static Message from_json_bytes(std::span<const std::uint8_t> bytes);
  // Reads a message that is an element of an enclosing document and leaves
  // the reader after it.
  static Message read_json(JsonReader& reader);
  // Reads a message from an already parsed value (no positions).
  static Message from_value(const Json& value);
};

// Appends a JSON array of messages (the form the response cache hashes).
void write_json_messages(std::string& out, std::span<const Message> messages);

}  // namespace tarnwick::core
