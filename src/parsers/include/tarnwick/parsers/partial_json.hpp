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
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tarnwick::parsers
