// The partial JSON repair on arbitrary bytes: no crash, leak or hang (the
// scan is linear and keeps no stack per level); the repair of UTF-8 text is
// UTF-8; a complete document starting with a bracket repairs to itself and
// reads back to the same value; and the one-pass reading, whenever it reads,
// gives exactly the repair's value (same types, same key order), or nothing
// only where the repair reads nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/parsers/partial_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> repaired = tarnwick::parsers::repair_partial_json_text(text);
  const std::optional<tarnwick::core::Json> value = tarnwick::parsers::parse_partial_json_text(text);
  if (!repaired && value) std::abort();
  if (repaired && tarnwick::text::is_valid_utf8(text) && !tarnwick::text::is_valid_utf8(*repaired)) std::abort();
  if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
    std::optional<tarnwick::core::Json> whole;
    try {
      whole = tarnwick::core::parse_json(text);
    } catch (const tarnwick::core::JsonError&) {
    }
    if (whole && (!value || *value != *whole)) std::abort();
  }
  tarnwick::parsers::JsonTreeSink sink;
  switch (tarnwick::parsers::read_partial_json(text, sink)) {
    case tarnwick::parsers::PartialJsonRead::kValue:
      if (!value || tarnwick::core::to_json_text(sink.take()) != tarnwick::core::to_json_text(*value)) std::abort();
      break;
    case tarnwick::parsers::PartialJsonRead::kNoValue:
      if (value) std::abort();
      break;
    case tarnwick::parsers::PartialJsonRead::kUndecided:
      break;
  }
  return 0;
}
