/*
 * Turns a memory snapshot into compact JSON text and reads it back. Writing appends each piece to
 * one string. Reading lets the form found by begin_record choose a keyed or a positional reader,
 * and both fill the same snapshot through shared field readers. A JsonError raised on the way is
 * reworded by from_json as a core::Error, and the version is compared only once the whole text has
 * been read.
 */
#include "tarnwick/memory/memory_snapshot.hpp"

#include <fmt/format.h>

#include <string_view>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/json_reader.hpp"

namespace tarnwick::memory {

namespace {

constexpr std::string_view kRecordName = "struct MemorySnapshot";
constexpr std::string_view kArrayLength = "struct MemorySnapshot with 3 elements";
// The largest 32-bit value, so the narrowing cast in read_version loses nothing. The bound is not
// kSnapshotVersion, so a version such as 2 still parses and reaches the mismatch check in
// from_json.
constexpr std::uint64_t kMaxVersion = 0xFFFFFFFFu;

std::uint32_t read_version(core::JsonReader& reader) {
  return static_cast<std::uint32_t>(reader.read_unsigned("u32", kMaxVersion));
}

std::optional<core::Message> read_system(core::JsonReader& reader) {
  if (reader.read_null()) return std::nullopt;
  return core::Message::read_json(reader);
}

std::vector<core::Message> read_history(core::JsonReader& reader) {
  reader.begin_array();
  std::vector<core::Message> history;
  while (reader.next_element()) history.push_back(core::Message::read_json(reader));
  reader.end_array();
  return history;
}

void read_object_form(core::JsonReader& reader, MemorySnapshot& snapshot) {
  bool has_version = false;
  // Needed only to catch a repeated key. No check after the loop asks for it, so without a
  // "system" key the pin stays nullopt, just as with an explicit null.
  bool has_system = false;
  bool has_history = false;
  // A key met twice fails there and then, before its value is read.
  auto first_time = [&reader](bool& seen, std::string_view field) {
    if (seen) reader.fail_in_object(core::duplicate_field(field));
    seen = true;
  };
  while (auto key = reader.next_key()) {
    if (*key == "version") {
      first_time(has_version, "version");
      snapshot.version = read_version(reader);
    } else if (*key == "system") {
      first_time(has_system, "system");
      snapshot.system = read_system(reader);
    } else if (*key == "history") {
      first_time(has_history, "history");
      snapshot.history = read_history(reader);
    } else {
      reader.skip_value();
    }
  }
  // Checked once all keys are read, since they may come in any order. For {} the missing version
  // is the one reported.
  if (!has_version) reader.fail_in_object(core::missing_field("version"));
  if (!has_history) reader.fail_in_object(core::missing_field("history"));
  reader.end_object();
}

void read_array_form(core::JsonReader& reader, MemorySnapshot& snapshot) {
  // The number passed is how many elements were found before the array ended: [] reports 0 and [1]
  // reports 1 at the next check. The pin's place must be filled here, with null when there is
  // none.
  if (!reader.next_element()) reader.fail_in_array(core::invalid_length(0, kArrayLength));
  snapshot.version = read_version(reader);
  if (!reader.next_element()) reader.fail_in_array(core::invalid_length(1, kArrayLength));
  snapshot.system = read_system(reader);
  if (!reader.next_element()) reader.fail_in_array(core::invalid_length(2, kArrayLength));
  snapshot.history = read_history(reader);
  reader.end_array();  // a fourth element fails here
}

}  // namespace

MemorySnapshot MemorySnapshot::capture(const std::optional<core::Message>& system,
                                       const std::deque<core::Message>& history) {
  MemorySnapshot snapshot;
  snapshot.system = system;
  snapshot.history.reserve(history.size());
  snapshot.history.assign(history.begin(), history.end());
  return snapshot;
}

std::string MemorySnapshot::to_json() const {
  std::string out = "{\"version\":";
  // Writes the field, not the constant, so a snapshot whose version was changed yields text that
  // from_json rejects.
  core::write_json_unsigned(out, version);
  out += ",\"system\":";
  if (system) {
    system->write_json(out);
  } else {
    out += "null";
  }
  out += ",\"history\":[";
  for (std::size_t message_idx = 0; message_idx < history.size(); ++message_idx) {
    if (message_idx > 0) out += ',';
    history[message_idx].write_json(out);
  }
  out += "]}";
  return out;
}

MemorySnapshot MemorySnapshot::from_json(std::span<const std::uint8_t> bytes) {
  MemorySnapshot snapshot;
  try {
    core::JsonReader reader(bytes);
    if (reader.begin_record(kRecordName) == core::JsonReader::Form::kObject) {
      read_object_form(reader, snapshot);
    } else {
      read_array_form(reader, snapshot);
    }
    // Stays inside the try so that a JsonError from this last step is reworded too.
    reader.finish();
  } catch (const core::JsonError& error) {
    throw core::Error::other(fmt::format("memory deserialize: {}", error.what()));
  }
  if (snapshot.version != kSnapshotVersion) {
    throw core::Error::other(
        fmt::format("memory snapshot version mismatch: got {}, expected {}", snapshot.version, kSnapshotVersion));
  }
  return snapshot;
}

}  // namespace tarnwick::memory
