/*
 * Reads and writes the binary messages of the AWS event stream encoding. A message is a 12-byte
 * prelude (total length, header length, checksum of those two), a header block, a payload and a
 * 4-byte checksum of all before it. EventStreamReader gathers pieces of a body and runs the
 * decoder on the bytes not yet handed out. Callers append a piece and then call next() until it
 * asks for more bytes; an error is final for that reader. The encoders build the same layout from
 * a ready header block and payload.
 */
#include "tarnwick/aws/event_stream.hpp"

#include <zlib.h>

#include <algorithm>

#include "tarnwick/text/utf8.hpp"

namespace tarnwick::aws {
namespace {

constexpr std::size_t kPreludeBytes = 12;
constexpr std::size_t kCrcBytes = 4;
constexpr std::uint8_t kStringType = 7;
constexpr std::uint8_t kByteArrayType = 6;
constexpr std::uint8_t kLastType = 9;

// Big-endian: bytes 00 00 01 02 give 258. The casts to unsigned char keep bytes from 0x80 up from
// being sign-extended into the higher bits. The caller must make sure that four bytes exist at
// `offset`.
std::uint32_t read_u32(std::string_view bytes, std::size_t offset) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[offset])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[offset + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[offset + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[offset + 3])};
}

std::uint16_t read_u16(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[offset]) << 8) |
                                    static_cast<unsigned char>(bytes[offset + 1]));
}

std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Width of the value of each non-string fixed-size type, after the type byte.
constexpr std::size_t kFixedWidth[] = {0, 0, 1, 2, 4, 8, 0, 0, 8, 16};

EventStreamError fault(EventStreamError::Kind kind, std::uint8_t type_byte = 0) { return {kind, type_byte}; }

}  // namespace

// The match is exact, case included. An absent header and one with an empty value both give an
// empty view; other views point into this message and must not outlive it.
std::string_view EventStreamMessage::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (header_name == name) return value;
  }
  return {};
}

std::string EventStreamError::to_string() const {
  switch (kind) {
    case Kind::kBadHeaderType: return "BadHeaderType(" + std::to_string(type_byte) + ")";
    case Kind::kBadUtf8: return "BadUtf8";
    case Kind::kTruncated: return "Truncated";
    case Kind::kBadPreludeCrc: return "BadPreludeCrc";
    case Kind::kBadMessageCrc: return "BadMessageCrc";
    case Kind::kTooLarge: return "TooLarge";
  }
  return "Truncated";
}

// Decodes the message at the front of `buffer`, which may hold further bytes after it;
// total_length in the result tells how far to advance. The result owns copies, so the buffer may
// change afterwards.
EventStreamOutcome decode_event_stream_message(std::string_view buffer) {
  using Kind = EventStreamError::Kind;
  if (buffer.size() < kPreludeBytes) return NeedMoreBytes{};
  const std::size_t total_length = read_u32(buffer, 0);
  const std::size_t headers_length = read_u32(buffer, 4);
  // The prelude is checked before its lengths are trusted, so a corrupt
  // length is reported at once instead of being waited for.
  if (crc32_of(buffer.substr(0, 8)) != read_u32(buffer, 8)) return fault(Kind::kBadPreludeCrc);
  // The limits are tested before waiting for the body, so an oversized length is refused from the
  // prelude alone and never buffered.
  if (total_length > kMaxMessageBytes || headers_length > kMaxHeaderBytes) return fault(Kind::kTooLarge);
  if (buffer.size() < total_length) return NeedMoreBytes{};
  // With no headers the least total is 16. A total of 20 with 5 header bytes fails, since 5 + 12 +
  // 4 is 21. This also keeps the subtractions below from wrapping around.
  if (headers_length + kPreludeBytes + kCrcBytes > total_length) return fault(Kind::kTruncated);
  const std::string_view message = buffer.substr(0, total_length);
  if (crc32_of(message.substr(0, total_length - kCrcBytes)) != read_u32(message, total_length - kCrcBytes)) {
    return fault(Kind::kBadMessageCrc);
  }

  EventStreamMessage decoded;
  decoded.headers.reserve(4);  // AWS services send three or four
  const std::string_view block = message.substr(kPreludeBytes, headers_length);
  std::size_t position = 0;
  while (position < block.size()) {
    const std::size_t name_length = static_cast<unsigned char>(block[position]);
    // A header is a length byte, the name, a type byte and the value. With a 2-byte name at
    // position 0, the type is at 3 and the value starts at 4.
    const std::size_t type_position = position + 1 + name_length;
    if (type_position >= block.size()) return fault(Kind::kTruncated);
    const std::string_view name = block.substr(position + 1, name_length);
    if (!text::is_valid_utf8(name)) return fault(Kind::kBadUtf8);
    const auto type = static_cast<std::uint8_t>(block[type_position]);
    // Must come before the lookup in kFixedWidth, which has entries only for types 0 to 9.
    if (type > kLastType) return fault(Kind::kBadHeaderType, type);
    std::size_t value_start = type_position + 1;
    std::size_t value_length = kFixedWidth[type];
    // These two types carry a two-byte length before the value, which replaces the table's 0.
    if (type == kStringType || type == kByteArrayType) {
      if (value_start + 2 > block.size()) return fault(Kind::kTruncated);
      value_length = read_u16(block, value_start);
      value_start += 2;
    }
    if (value_start + value_length > block.size()) return fault(Kind::kTruncated);
    // Only string headers are kept. The others are measured and stepped over, so a header after
    // them is still found. When a name repeats, the last value wins but keeps the first one's
    // place.
    if (type == kStringType) {
      const std::string_view value = block.substr(value_start, value_length);
      if (!text::is_valid_utf8(value)) return fault(Kind::kBadUtf8);
      const auto same_name = std::find_if(decoded.headers.begin(), decoded.headers.end(),
                                          [&](const auto& header) { return header.first == name; });
      if (same_name != decoded.headers.end()) {
        same_name->second.assign(value);
      } else {
        decoded.headers.emplace_back(name, value);
      }
    }
    position = value_start + value_length;
  }
  // A total of 30 with 10 header bytes puts the payload at 22 and leaves 30 - 4 - 22 = 4 bytes for
  // it. An empty payload is valid.
  const std::size_t payload_start = kPreludeBytes + headers_length;
  decoded.payload.assign(message.substr(payload_start, total_length - kCrcBytes - payload_start));
  decoded.total_length = total_length;
  return decoded;
}

namespace {

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

}  // namespace

// The name must fit in 255 bytes and the value in 65535, as their lengths are written in one and
// two bytes. Name "a" with value "hi" takes 7 bytes: 01, 'a', 07, 00, 02, 'h', 'i'.
std::string encode_string_header(std::string_view name, std::string_view value) {
  std::string header;
  header.push_back(static_cast<char>(name.size()));
  header.append(name);
  header.push_back(static_cast<char>(kStringType));
  header.push_back(static_cast<char>((value.size() >> 8) & 0xff));
  header.push_back(static_cast<char>(value.size() & 0xff));
  header.append(value);
  return header;
}

// The order of the appends matters, because each checksum covers what `message` holds at that
// moment: the first the 8 bytes of the two lengths, the last everything before itself. An empty
// block and payload make a 16-byte message.
std::string encode_event_stream_message(std::string_view header_block, std::string_view payload) {
  const std::size_t total = kPreludeBytes + header_block.size() + payload.size() + kCrcBytes;
  std::string message;
  message.reserve(total);
  append_u32(message, static_cast<std::uint32_t>(total));
  append_u32(message, static_cast<std::uint32_t>(header_block.size()));
  append_u32(message, crc32_of(message));
  message.append(header_block);
  message.append(payload);
  append_u32(message, crc32_of(message));
  return message;
}

void EventStreamReader::append(std::string_view piece) {
  // Handed-out bytes are dropped in one move once they are at least half the
  // buffer, so a body of many small messages costs linear time.
  if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(piece);
}

// Bytes are not erased here; only `consumed_` moves on. With two 16-byte messages buffered it goes
// from 0 to 16 to 32, and the third call asks for more bytes.
EventStreamOutcome EventStreamReader::next() {
  if (has_failed_) return failure_;
  EventStreamOutcome outcome = decode_event_stream_message(std::string_view(buffer_).substr(consumed_));
  if (const auto* message = std::get_if<EventStreamMessage>(&outcome)) {
    consumed_ += message->total_length;
  } else if (const auto* error = std::get_if<EventStreamError>(&outcome)) {
    // After a fault the start of the next message is unknown, so the error is kept and returned by
    // each later call, whatever is appended.
    has_failed_ = true;
    failure_ = *error;
  }
  return outcome;
}

}  // namespace tarnwick::aws
