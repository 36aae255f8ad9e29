// Reading messages and tool calls: from text or bytes in one pass through the
// cursor (values checked as they are read, missing fields after the closing
// brace), and from an already parsed value by the same rules.
#include <nlohmann/json.hpp>

#include "json_cursor.hpp"
#include "value_fields.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::core {
namespace {

// role_from_name casts the position of a name to Role, so this order must follow the enumerator
// values: "assistant" at position 2 becomes the Role whose value is 2.
constexpr std::string_view kRoleNames[] = {"system", "user", "assistant", "tool"};
// These two go into the invalid-length errors as what was expected. Their counts are those of the
// array forms, so a field added to either struct changes the text here too.
constexpr std::string_view kMessageLength = "struct Message with 6 elements";
constexpr std::string_view kToolCallLength = "struct ToolCall with 3 elements";

// The match is exact, case included: "User" gives nullopt. Callers turn that into an
// unknown-variant error, raised through the cursor for text and thrown directly for a parsed
// value.
std::optional<Role> role_from_name(std::string_view name) {
  for (std::size_t role_idx = 0; role_idx < std::size(kRoleNames); ++role_idx) {
    if (kRoleNames[role_idx] == name) return static_cast<Role>(role_idx);
  }
  return std::nullopt;
}

// ---- From text ------------------------------------------------------------

enum class MessageField : std::uint8_t { kRole, kContent, kToolCalls, kToolCallId, kName, kCache, kUnknown };

// Sorting by length first leaves at most two comparisons for a key. A new field must go under the
// case of its exact length, as "tool_calls" does under 10 and "tool_call_id" under 12; under
// another case it would never match and would be treated as unknown.
MessageField message_field(std::string_view key) {
  switch (key.size()) {
    case 4:
      if (key == "role") return MessageField::kRole;
      if (key == "name") return MessageField::kName;
      break;
    case 5:
      if (key == "cache") return MessageField::kCache;
      break;
    case 7:
      if (key == "content") return MessageField::kContent;
      break;
    case 10:
      if (key == "tool_calls") return MessageField::kToolCalls;
      break;
    case 12:
      if (key == "tool_call_id") return MessageField::kToolCallId;
      break;
    default:
      break;
  }
  return MessageField::kUnknown;
}

Role read_role_name(JsonCursor& cursor) {
  // The error text for an unknown name is built from this view, so nothing may be read from the
  // cursor in between.
  std::string_view name = cursor.read_string_view("variant identifier");
  if (auto role = role_from_name(name)) return *role;
  cursor.fail_consumed(unknown_variant(name, kRoleNames).message());
}

// A role is its name, or the one-member object {"user":null}.
Role read_role(JsonCursor& cursor) {
  cursor.take_colon();
  // A negative result means the input has ended, which is why each failure below picks between an
  // end-of-input message and one about the wrong character.
  int next = cursor.peek();
  if (next == '"') return read_role_name(cursor);
  if (next != '{') cursor.fail_peek(next < 0 ? "EOF while parsing a value" : "expected value");
  cursor.open_container();
  // The key of the object form is itself the role name, so the reader of the plain form serves
  // here too, and an unknown name is refused before the colon is looked at.
  Role role = read_role_name(cursor);
  next = cursor.peek();
  if (next != ':') cursor.fail_peek(next < 0 ? "EOF while parsing an object" : "expected `:`");
  cursor.advance();
  next = cursor.peek();
  if (next == 'n') {
    cursor.expect_literal("null");
  } else if (next < 0) {
    cursor.fail_peek("EOF while parsing a value");
  } else {
    cursor.fail_invalid_type("unit");
  }
  next = cursor.peek();
  // Only a closing brace may follow the null: {"user":null,"tool":null} fails at the comma.
  if (next != '}') cursor.fail_consumed(next < 0 ? "EOF while parsing an object" : "expected value");
  // Closes the container opened above (depth and member state).
  cursor.end_object();
  return role;
}

// Called once the repeated key is read and before its value is, so a second occurrence is refused
// whatever it holds.
[[noreturn]] void fail_duplicate(JsonCursor& cursor, std::string_view field) {
  cursor.abandon_object();
  cursor.fail_consumed(duplicate_field(field).message());
}

// The length is the number of elements that were there before the array ended: a message given as
// ["user"] fails with length 1.
[[noreturn]] void fail_short_array(JsonCursor& cursor, std::size_t length, std::string_view expected) {
  cursor.abandon_array();
  cursor.fail_consumed(invalid_length(length, expected).message());
}

// Accepts an object with its keys in any order, or an array holding id, name and arguments in that
// order. open_record tells the two apart: true means an object was opened, false that elements
// follow.
ToolCall read_tool_call(JsonCursor& cursor) {
  ToolCall call;
  if (cursor.open_record("struct ToolCall")) {
    bool has_id = false;
    bool has_name = false;
    bool has_arguments = false;
    while (auto key = cursor.next_key()) {
      if (*key == "id") {
        if (has_id) fail_duplicate(cursor, "id");
        call.id = cursor.read_string_view("a string");
        has_id = true;
      } else if (*key == "name") {
        if (has_name) fail_duplicate(cursor, "name");
        call.name = cursor.read_string_view("a string");
        has_name = true;
      } else if (*key == "arguments") {
        if (has_arguments) fail_duplicate(cursor, "arguments");
        *call.arguments = cursor.read_value();
        has_arguments = true;
      } else {
        // The value of an unknown key still has to be consumed, or next_key would start in the
        // middle of this member.
        cursor.skip_value();
      }
    }
    cursor.end_object();
    // Checked in a fixed order, so when several fields are missing the error names the first of
    // id, name and arguments: {"name":"f"} reports id.
    if (!has_id) cursor.fail_consumed(missing_field("id").message());
    if (!has_name) cursor.fail_consumed(missing_field("name").message());
    if (!has_arguments) cursor.fail_consumed(missing_field("arguments").message());
    return call;
  }
  if (!cursor.next_element()) fail_short_array(cursor, 0, kToolCallLength);
  call.id = cursor.read_string_view("a string");
  if (!cursor.next_element()) fail_short_array(cursor, 1, kToolCallLength);
  call.name = cursor.read_string_view("a string");
  if (!cursor.next_element()) fail_short_array(cursor, 2, kToolCallLength);
  *call.arguments = cursor.read_value();
  cursor.end_array();
  return call;
}

// Keeps the order of the input; an empty array gives an empty list.
std::vector<ToolCall> read_tool_calls(JsonCursor& cursor) {
  cursor.open_array("a sequence");
  std::vector<ToolCall> calls;
  while (cursor.next_element()) calls.push_back(read_tool_call(cursor));
  cursor.end_array();
  return calls;
}

// The cursor and ContentPart::read_json_list share one reader, so the content list is read from
// where the cursor stands and the cursor goes on after it.
Message read_message(JsonReader& reader) {
  JsonCursor cursor(reader);
  Message message;
  if (cursor.open_record("struct Message")) {
    // The bit is 1 shifted by the enumerator: role is 1, content 2, cache 32. After role and
    // content the mask is 3, and a second role finds its bit set. Eight bits leave no place for an
    // enumerator above 7.
    std::uint8_t seen = 0;  // one bit per known field
    auto first_time = [&](MessageField field, std::string_view key) {
      std::uint8_t bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(field));
      if (seen & bit) fail_duplicate(cursor, key);
      seen |= bit;
    };
    while (auto key = cursor.next_key()) {
      MessageField field = message_field(*key);
      // Unknown keys are left out of the count, so they may repeat.
      if (field != MessageField::kUnknown) first_time(field, *key);
      switch (field) {
        case MessageField::kRole:
          message.role = read_role(cursor);
          break;
        case MessageField::kContent:
          message.content = ContentPart::read_json_list(reader);
          break;
        case MessageField::kToolCalls:
          message.tool_calls = read_tool_calls(cursor);
          break;
        case MessageField::kToolCallId:
          message.tool_call_id = cursor.read_optional_string("a string");
          break;
        case MessageField::kName:
          message.name = cursor.read_optional_string("a string");
          break;
        case MessageField::kCache:
          message.cache = cursor.read_bool();
          break;
        case MessageField::kUnknown:
          cursor.skip_value();
          break;
      }
    }
    cursor.end_object();
    // Role is checked before content, so an empty object reports role. The other four fields have
    // no such check and keep their defaults when absent.
    if (!(seen & (1u << static_cast<unsigned>(MessageField::kRole)))) {
      cursor.fail_consumed(missing_field("role").message());
    }
    if (!(seen & (1u << static_cast<unsigned>(MessageField::kContent)))) {
      cursor.fail_consumed(missing_field("content").message());
    }
    return message;
  }
  // The array form: the fields in declaration order, later ones optional.
  if (!cursor.next_element()) fail_short_array(cursor, 0, kMessageLength);
  message.role = read_role(cursor);
  if (!cursor.next_element()) fail_short_array(cursor, 1, kMessageLength);
  message.content = ContentPart::read_json_list(reader);
  // The nesting lets the array stop after any element: two elements leave the last four fields at
  // their defaults, three fill only tool_calls. A field can't be given without the ones before it.
  if (cursor.next_element()) {
    message.tool_calls = read_tool_calls(cursor);
    if (cursor.next_element()) {
      message.tool_call_id = cursor.read_optional_string("a string");
      if (cursor.next_element()) {
        message.name = cursor.read_optional_string("a string");
        if (cursor.next_element()) message.cache = cursor.read_bool();
      }
    }
  }
  cursor.end_array();
  return message;
}

// ---- From a parsed value --------------------------------------------------------

Role role_from_value(const Json& value) {
  auto named = [](const std::string& name) {
    if (auto role = role_from_name(name)) return *role;
    throw unknown_variant(name, kRoleNames);
  };
  if (value.is_string()) return named(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // This check also guards the begin() below, which must not be dereferenced on an empty object.
    // The name is then judged before its value, so {"x":1} reports the unknown role, not the
    // number.
    if (value.size() != 1) throw invalid_value("map", "map with a single key");
    const auto& [key, unit] = *value.get_ref<const Json::object_t&>().begin();
    Role role = named(key);
    if (!unit.is_null()) throw invalid_type(describe_json(unit), "unit");
    return role;
  }
  throw invalid_type(describe_json(value), "string or map");
}

bool bool_from_value(const Json& value) {
  if (!value.is_boolean()) throw invalid_type(describe_json(value), "a boolean");
  return value.get<bool>();
}

std::vector<ToolCall> tool_calls_from_value(const Json& value) {
  return records_from_value<ToolCall>(value, ToolCall::from_value);
}

}  // namespace

ToolCall ToolCall::read_json(JsonReader& reader) {
  JsonCursor cursor(reader);
  return read_tool_call(cursor);
}

// Unlike from_json, this doesn't call finish, so the caller can go on with the same reader after
// the message.
Message Message::read_json(JsonReader& reader) { return read_message(reader); }

Message Message::from_json(std::string_view text) {
  JsonReader reader(text);
  Message message = read_message(reader);
  reader.finish();
  return message;
}

// The bytes are viewed as text in place, without a copy, and the view is used only during this
// call.
Message Message::from_json_bytes(std::span<const std::uint8_t> bytes) {
  return from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Follows the two forms of read_tool_call. There is no duplicate check, since a parsed object
// holds each key once. Members come in key order, so with both a bad id and a bad name the id is
// reported, whichever stood first in the text.
ToolCall ToolCall::from_value(const Json& value) {
  ToolCall call;
  if (value.is_object()) {
    bool has_id = false;
    bool has_name = false;
    bool has_arguments = false;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (key == "id") {
        call.id = string_from_value(member);
        has_id = true;
      } else if (key == "name") {
        call.name = string_from_value(member);
        has_name = true;
      } else if (key == "arguments") {
        *call.arguments = member;
        has_arguments = true;
      }
    }
    if (!has_id) throw missing_field("id");
    if (!has_name) throw missing_field("name");
    if (!has_arguments) throw missing_field("arguments");
    return call;
  }
  if (!value.is_array()) throw invalid_type(describe_json(value), "struct ToolCall");
  const std::size_t length = value.size();
  if (length < 1) throw invalid_length(0, kToolCallLength);
  // Each element is converted before the length is checked for the next one, so an array holding
  // just a wrong id reports the type of the id, not the length.
  call.id = string_from_value(value[0]);
  if (length < 2) throw invalid_length(1, kToolCallLength);
  call.name = string_from_value(value[1]);
  if (length < 3) throw invalid_length(2, kToolCallLength);
  *call.arguments = value[2];
  // Too many elements are refused last, after the first three were accepted, and the error gives
  // the whole length, such as 4.
  if (length > 3) throw invalid_length(length, "fewer elements in array");
  return call;
}

Message Message::from_value(const Json& value) {
  Message message;
  if (value.is_object()) {
    bool has_role = false;
    bool has_content = false;
    // Members come in key order: cache, content, name, role, tool_call_id, tool_calls.
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      // Uses the same key lookup as the text reader, so both know the same fields; an unknown key
      // is passed over.
      switch (message_field(key)) {
        case MessageField::kRole:
          message.role = role_from_value(member);
          has_role = true;
          break;
        case MessageField::kContent:
          message.content = ContentPart::list_from_value(member);
          has_content = true;
          break;
        case MessageField::kToolCalls:
          message.tool_calls = tool_calls_from_value(member);
          break;
        case MessageField::kToolCallId:
          message.tool_call_id = optional_string_from_value(member);
          break;
        case MessageField::kName:
          message.name = optional_string_from_value(member);
          break;
        case MessageField::kCache:
          message.cache = bool_from_value(member);
          break;
        case MessageField::kUnknown:
          break;
      }
    }
    // As in the text reader, role is reported first when both are missing.
    if (!has_role) throw missing_field("role");
    if (!has_content) throw missing_field("content");
    return message;
  }
  if (!value.is_array()) throw invalid_type(describe_json(value), "struct Message");
  const std::size_t length = value.size();
  if (length < 1) throw invalid_length(0, kMessageLength);
  message.role = role_from_value(value[0]);
  if (length < 2) throw invalid_length(1, kMessageLength);
  message.content = ContentPart::list_from_value(value[1]);
  // Each further element fills one more field: a length of 3 sets tool_calls alone, 6 sets
  // everything up to cache. With 7, the first six are still converted before the length is
  // refused.
  if (length > 2) message.tool_calls = tool_calls_from_value(value[2]);
  if (length > 3) message.tool_call_id = optional_string_from_value(value[3]);
  if (length > 4) message.name = optional_string_from_value(value[4]);
  if (length > 5) message.cache = bool_from_value(value[5]);
  if (length > 6) throw invalid_length(length, "fewer elements in array");
  return message;
}

}  // namespace tarnwick::core
