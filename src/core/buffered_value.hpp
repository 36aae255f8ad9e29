// BufferedValue: the reader's copy of one JSON value inside a content part,
// kept as the text said it: object members in the order read, duplicates
// included, numbers classified like the general value. A part's tag may come
// after its fields, so a part is buffered whole and its fields are then taken
// from the buffer; the general value would hide both order and duplicates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json_cursor.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::core {

struct BufferedMember;

struct BufferedValue {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  JsonNumber number;
  std::string string;
  std::vector<BufferedValue> elements;
  std::vector<BufferedMember> members;
};

struct BufferedMember {
  std::string key;
  BufferedValue value;
};

// How a buffered value is named in failures ("string \"u\"", "map", ...).
std::string describe_buffered(const BufferedValue& value);

// Reads any value at the cursor into a buffer (depth-limited, strings checked).
BufferedValue read_buffered(JsonCursor& cursor);
// Copies a parsed value into a buffer (objects in the value's key order).
BufferedValue buffer_json(const Json& value);

enum class PartTag : std::uint8_t { kText, kImage };

// Takes the fields of a content part from what followed its tag: `rest` is
// an object (the members other than "type") or an array (the elements after
// the tag). Throws JsonError without a position.
ContentPart decode_content_part(PartTag tag, BufferedValue& rest);

}  // namespace tarnwick::core
