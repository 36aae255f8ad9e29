// Closing an unfinished JSON document (a streamed reply read so far, or one
// cut off by a token limit) so that a JSON reader accepts it: an open string
// is closed, open objects and arrays get their closers, and what cannot be
// completed (a trailing comma or colon, a key without its value, an escape
// sequence cut in half) is dropped. Nothing is invented: a value never
// written is dropped, not guessed, and an unfinished literal or number
// ("tr", "1.") is left as it is, so the text then does not read.
//
// Linear in the fragment: one scan, one backwards look over the last string,
// one copy. Pure functions; any thread, at the same time.
//
//   repair_partial_json_text("Sure: {\"a\": 1, \"b\": [1, 2")  // "{\"a\": 1, \"b\": [1, 2]}"
//
// read_partial_json is the quick way to the same value for the texts a
// stream produces (a well-formed document, whole or cut anywhere): one pass
// that hands the value to a sink as it reads, closing what the cut left open
// by the same rules, with no repaired copy and no intermediate tree. For
// anything else it gives up and the caller takes the repair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/json.hpp"

namespace tarnwick::parsers {

// The fragment closed as described above. Never fails; the result may still
// not read as JSON (an unfinished literal, a closer of the wrong kind).
std::string close_json_fragment(std::string_view fragment);

// close_json_fragment of the text from its first '{' or '[' on (a lead-in
// sentence or a code-fence line before it is dropped); nullopt when the text
// holds neither.
std::optional<std::string> repair_partial_json_text(std::string_view text);

// The repaired text read as one JSON document; nullopt when there is nothing
// to repair or the repair does not read (the JSON reader's limits apply:
// nesting beyond 128 levels reads as nothing).
std::optional<core::Json> parse_partial_json_text(std::string_view text);

// Receives one JSON value as it is read, outermost container first: a member
// is its key() followed by its value's calls. Strings and keys are unescaped
// UTF-8, valid during the call only. Any call may throw; the reader then
// stops and lets the exception through.
class JsonValueSink {
 public:
  virtual ~JsonValueSink() = default;
  virtual void begin_object() = 0;
  virtual void key(std::string_view key) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void null_value() = 0;
  virtual void bool_value(bool value) = 0;
  // Numbers as the general value holds them: integers without sign in 64
  // bits, negative ones in signed 64 bits, anything else a double.
  virtual void unsigned_value(std::uint64_t value) = 0;
  virtual void signed_value(std::int64_t value) = 0;
  virtual void double_value(double value) = 0;
  // `is_ascii`: no byte of `text` is above 0x7F.
  virtual void string_value(std::string_view text, bool is_ascii) = 0;
};

enum class PartialJsonRead : std::uint8_t {
  kValue,      // the sink got the value
  kNoValue,    // there is none (parse_partial_json_text gives nullopt)
  kUndecided,  // ask parse_partial_json_text
};

// parse_partial_json_text(text) read in one pass into `sink`, when the text
// from its first '{' or '[' is a well-formed JSON document, whole (then
// followed by white space only) or cut off at any point: kValue, and the sink
// got exactly that value; kNoValue when the text has no bracket or is cut
// inside a literal or an unfinished number. Members of one object reach the
// sink in the document's order, duplicates included (the last one is the
// one kept). kUndecided for anything else (malformed, text after the
// document, numbers out of range, nesting of 128 levels, a few cuts the
// repair has its own answer for). Unless kValue, the sink's calls are to be
// thrown away.
PartialJsonRead read_partial_json(std::string_view text, JsonValueSink& sink);

// A sink that builds the general value (objects keep the last of duplicate
// keys, in key order), for native callers of read_partial_json.
class JsonTreeSink final : public JsonValueSink {
 public:
  JsonTreeSink();
  ~JsonTreeSink() override;
  // The value read (null before any).
  core::Json take();

  void begin_object() override;
  void key(std::string_view key) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null_value() override;
  void bool_value(bool value) override;
  void unsigned_value(std::uint64_t value) override;
  void signed_value(std::int64_t value) override;
  void double_value(double value) override;
  void string_value(std::string_view text, bool is_ascii) override;

 private:
  struct Frame;
  void add(core::Json&& value);
  void open(core::Json&& container);
  void close();

  std::vector<Frame> open_;
  std::string pending_key_;
  core::BoxedJson result_;
};

}  // namespace tarnwick::parsers
