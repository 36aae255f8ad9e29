// The MessagePack forms of the conversation vocabulary and of JSON values:
// the bytes of the agents' checkpoint state (agent_state.hpp) are made of
// them. Records are arrays of their present field values in declaration
// order, never maps and never with a placeholder for a field left out:
//
//   text part "Hi"                92 a4 "text" a2 "Hi"
//   image part by URL "u"         92 a5 "image" 92 a3 "url" a1 "u"
//   tool call c1/calc/{"x":1}     93 a2 "c1" a4 "calc" 81 a1 "x" 01
//   user message with "Hi"        92 a4 "user" 91 (the text part)
//
// Every header and integer takes its smallest form; doubles are always
// float 64; strings are str values (never bin); JSON objects are maps in
// their key order. The writers append to a growing byte buffer in one pass.
//
// The reader (json_from_msgpack) decodes the MessagePack form of a JSON value
// back into the value; it refuses anything that has no JSON form. Its checks
// and refusals are those of read_msgpack_json, which hands the value's parts
// to a handler as they are read instead: for a caller that makes values of
// its own (the Python binding's objects) without a JSON value between.
//
// All functions are pure and may run on any thread at once.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {

struct ContentPart;
struct ImageSource;
struct Message;
struct ToolCall;

// A failure of the MessagePack encoder or decoder, with its text (for example
// "unexpected end of data at offset 3"). A value: copyable, any thread.
class MsgpackError : public std::exception {
 public:
  explicit MsgpackError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Each appends one value to `out`. They fail only on what the format cannot
// hold: a string, array or map with more than 4,294,967,295 bytes or entries
// (MsgpackError "string of N bytes is longer than MessagePack can hold", and
// so on); a buffer that cannot grow throws std::bad_alloc. On failure `out`
// may hold a partial value: callers discard it.
void write_msgpack(const Json& value, std::vector<std::uint8_t>& out);
// ["url", U] or ["base64", M, D]
void write_msgpack(const ImageSource& source, std::vector<std::uint8_t>& out);
// ["text", T] or ["image", source]
void write_msgpack(const ContentPart& part, std::vector<std::uint8_t>& out);
// [id, name, arguments]
void write_msgpack(const ToolCall& call, std::vector<std::uint8_t>& out);
// [role, content, tool_calls?, tool_call_id?, name?, true?]: 2 to 6 values
void write_msgpack(const Message& message, std::vector<std::uint8_t>& out);
// An array of messages.
void write_msgpack_messages(std::span<const Message> messages, std::vector<std::uint8_t>& out);

// Nesting deeper than this many arrays and maps is refused by the reader.
inline constexpr std::size_t kMsgpackDepthLimit = 1024;

// Decodes one JSON value from the whole of `bytes`. Integers become unsigned
// (0 and above) or signed (negative) integers, float 32 and float 64 become
// doubles. Throws MsgpackError, its text naming the byte offset, for: data
// that ends early or is malformed, bytes after the value, nesting deeper than
// kMsgpackDepthLimit, bin and ext values, map keys that are not strings, a
// key given twice in one map, strings that are not UTF-8, and floats that are
// not finite. decode(encode(v)) == v for every value write_msgpack accepts
// whose doubles are finite.
Json json_from_msgpack(std::span<const std::uint8_t> bytes);

// The parts of one JSON value in the order read_msgpack_json reads them: a
// scalar as one call, an array or map as its begin, its members (a map's as
// key, then value) and its end. What reaches a handler has passed the
// reader's checks (finite floats, UTF-8 texts, keys that are strings, the
// depth limit); a duplicate key is the handler's to find, as a value is
// placed under it (for a container, at its begin), refused with
// duplicate_key. A call may throw to end the read; the read passes it on.
// The sizes are what the data announces, not yet checked against it.
class MsgpackJsonHandler {
 public:
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void negative_integer(std::int64_t value) = 0;  // below zero
  virtual void floating(double value) = 0;
  virtual void string(std::string_view text) = 0;
  virtual void key(std::string_view text) = 0;
  virtual void begin_array(std::uint32_t announced_size) = 0;
  virtual void end_array() = 0;
  virtual void begin_map(std::uint32_t announced_size) = 0;
  virtual void end_map() = 0;

 protected:
  ~MsgpackJsonHandler() = default;
};

// Reads one JSON value from the whole of `bytes` into `handler`, refusing
// what json_from_msgpack refuses with the same MsgpackError texts. The views
// handed over are of `bytes`.
void read_msgpack_json(std::span<const std::uint8_t> bytes, MsgpackJsonHandler& handler);

// The refusal of a map that holds `key` twice.
MsgpackError duplicate_key(std::string_view key);

// The key order of one map a handler reads, for a handler that keeps a map's
// keys in ascending byte order, as a JSON object holds them, and puts each
// member at the end of its map as it comes: while the keys ascend (as the
// system's writer leaves them), no key can be one met before and the map
// is in order already; once one does not, each must be looked up, and the
// map sorted at its end.
class AscendingKeys {
 public:
  // Notes the next key, a view of the bytes being read; true when the map
  // may hold it already.
  bool may_repeat(std::string_view key) noexcept {
    // Not by the view's address: an empty key's may be null.
    if (ascending_ && (!has_last_ || key > last_)) {
      last_ = key;
      has_last_ = true;
      return false;
    }
    ascending_ = false;
    return true;
  }
  bool ascending() const noexcept { return ascending_; }

 private:
  std::string_view last_;
  bool has_last_ = false;
  bool ascending_ = true;
};

}  // namespace tarnwick::core
