// Feeds arbitrary bytes to the event-stream reader, whole and in pieces, and
// checks that the split never changes the outcome: the same messages, then
// the same error or the same need for more bytes. Every message decoded is
// also handed to both Bedrock stream decoders (JSON and base64 payloads).
//
// The first byte picks the piece size and whether the input's CRCs are
// repaired first, so that the fuzzer also reaches the header and payload
// parsers behind the checksums.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/aws/event_stream.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/bedrock/stream.hpp"

namespace {

using tarnwick::aws::EventStreamError;
using tarnwick::aws::EventStreamMessage;
using tarnwick::aws::EventStreamOutcome;
using tarnwick::aws::EventStreamReader;

std::uint32_t read_u32(const std::string& bytes, std::size_t offset) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[offset])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[offset + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[offset + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[offset + 3])};
}

void write_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int index = 0; index < 4; ++index) bytes[offset + index] = static_cast<char>(value >> (24 - 8 * index));
}

std::uint32_t crc_of(const std::string& bytes, std::size_t offset, std::size_t length) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + offset), length));
}

// Rewrites both CRCs of every message whose lengths fit in the input.
void repair_crcs(std::string& bytes) {
  std::size_t offset = 0;
  while (offset + 12 <= bytes.size()) {
    write_u32(bytes, offset + 8, crc_of(bytes, offset, 8));
    const std::size_t total = read_u32(bytes, offset);
    if (total < 16 || total > bytes.size() - offset) return;
    write_u32(bytes, offset + total - 4, crc_of(bytes, offset, total - 4));
    offset += total;
  }
}

struct Outcome {
  std::vector<EventStreamMessage> messages;
  std::string end;  // the error's text, or "more" when more bytes were needed
};

void drain(EventStreamReader& reader, Outcome& outcome) {
  while (outcome.end.empty() || outcome.end == "more") {
    EventStreamOutcome next = reader.next();
    if (auto* message = std::get_if<EventStreamMessage>(&next)) {
      outcome.messages.push_back(std::move(*message));
      outcome.end.clear();
    } else if (const auto* error = std::get_if<EventStreamError>(&next)) {
      outcome.end = error->to_string();
    } else {
      outcome.end = "more";
      return;
    }
  }
}

Outcome read(std::string_view input, std::size_t piece_size) {
  EventStreamReader reader;
  Outcome outcome;
  for (std::size_t offset = 0; offset < input.size() && (outcome.end.empty() || outcome.end == "more");
       offset += piece_size) {
    reader.append(input.substr(offset, piece_size));
    drain(reader, outcome);
  }
  if (outcome.end.empty()) drain(reader, outcome);
  return outcome;
}

bool same(const Outcome& left, const Outcome& right) {
  if (left.end != right.end || left.messages.size() != right.messages.size()) return false;
  for (std::size_t index = 0; index < left.messages.size(); ++index) {
    const EventStreamMessage& a = left.messages[index];
    const EventStreamMessage& b = right.messages[index];
    if (a.headers != b.headers || a.payload != b.payload || a.total_length != b.total_length) return false;
  }
  return true;
}

void decode_chat(const std::vector<EventStreamMessage>& messages) {
  tarnwick::providers::bedrock::InvokeStreamDecoder invoke("m");
  tarnwick::providers::bedrock::ConverseStreamDecoder converse("m");
  std::vector<tarnwick::core::ChatStreamEvent> out;
  for (const EventStreamMessage& message : messages) {
    try {
      invoke.on_message(message, out);
    } catch (const tarnwick::core::Error&) {
    }
    try {
      converse.on_message(message, out);
    } catch (const tarnwick::core::Error&) {
    }
  }
  invoke.finish();
  converse.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_size = 1 + (data[0] & 0x3f);
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) repair_crcs(input);
  const Outcome whole = read(input, input.size() + 1);
  const Outcome pieces = read(input, piece_size);
  if (!same(whole, pieces)) std::abort();
  decode_chat(whole.messages);
  return 0;
}
