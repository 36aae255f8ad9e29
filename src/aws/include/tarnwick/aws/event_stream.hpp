// The AWS binary event-stream encoding (application/vnd.amazon.eventstream),
// in which streamed replies of AWS services arrive: a sequence of messages,
// each a prelude (total length, headers length, prelude CRC32), a block of
// typed headers, a payload and a message CRC32, all integers big-endian.
//
// decode_event_stream_message reads one message from the front of a buffer
// without consuming anything; EventStreamReader owns a buffer that takes the
// body in pieces split anywhere and hands out the messages they complete.
//
// Both CRCs are checked, and sizes are bounded before anything is allocated:
// a message may declare at most kMaxMessageBytes and a header block at most
// kMaxHeaderBytes (the format's own limits), so a corrupt or hostile length is
// an error at once rather than a wait for gigabytes. Malformed input gives an
// EventStreamError value, never an exception or a read outside the message.
//
// decode_event_stream_message is pure (any thread); a reader belongs to one
// stream and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::aws {

// Upper bound on a message's total length.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;
// Upper bound on a message's header block.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{128} << 10;

struct EventStreamMessage {
  // The string-typed headers as (name, value), one per name (a later header
  // of the same name replaces the value); headers of every other type are
  // skipped. A message has a handful, so a flat list beats a hash map.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;
  std::size_t total_length = 0;  // the bytes the message occupies in the buffer

  // The value of header `name`, or the empty view when there is none.
  std::string_view header(std::string_view name) const;
};

// Why a message could not be read. After one, the buffer has no known message
// boundary any more: decoding cannot resume.
struct EventStreamError {
  enum class Kind {
    kBadHeaderType,  // a header value type above 9 (type_byte holds it)
    kBadUtf8,        // a header name or string value that is not UTF-8
    kTruncated,      // a length that points past the end of its region
    kBadPreludeCrc,  // the CRC32 of the first 8 bytes does not match
    kBadMessageCrc,  // the CRC32 of the message does not match
    kTooLarge,       // a total or header length beyond the limits above
  };
  Kind kind = Kind::kTruncated;
  std::uint8_t type_byte = 0;

  // The kind's name ("Truncated", "BadHeaderType(10)", ...).
  std::string to_string() const;
  friend bool operator==(const EventStreamError&, const EventStreamError&) = default;
};

// No whole message at the front of the buffer yet: more bytes are needed.
struct NeedMoreBytes {};

using EventStreamOutcome = std::variant<NeedMoreBytes, EventStreamMessage, EventStreamError>;

// Reads the message at the front of `buffer` (which starts at a message
// boundary). On success the caller drops the message's total_length bytes
// and may call again at once. Never looks past the message it reads.
EventStreamOutcome decode_event_stream_message(std::string_view buffer);

// The writing side, for peers of a decoder (fakes, benchmarks): one header
// of string type, and a whole message around a header block (headers
// concatenated) and a payload, with both CRCs.
std::string encode_string_header(std::string_view name, std::string_view value);
std::string encode_event_stream_message(std::string_view header_block, std::string_view payload);

class EventStreamReader {
 public:
  // Appends the next piece of the stream.
  void append(std::string_view piece);
  // The next whole message, NeedMoreBytes, or the error that ends decoding
  // (returned again on every later call).
  EventStreamOutcome next();
  // Bytes held that belong to no message handed out yet.
  std::size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;  // bytes at the front already handed out
  bool has_failed_ = false;
  EventStreamError failure_;
};

}  // namespace tarnwick::aws
