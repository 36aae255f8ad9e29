// Reads Redis (RESP2) replies from the bytes of a connection, as they
// arrive, within fixed bounds whatever a server sends: one reply's bytes,
// its element count (all levels together), its nesting depth and the length
// of any one line are capped, so a hostile or broken server costs at most
// about the caps in memory, and every byte is looked at a bounded number of
// times (a line split over many reads is not scanned again from its start).
//
// Written here rather than taken from hiredis: the reader of the hiredis
// packaged with the system has no caps (an array header alone makes it
// allocate the whole element table) and scans a long line again from its
// start on every read.
//
// Thread safety: one reader per connection, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cache::redis {

// One reply. kStatus and kError carry their line in `text`.
struct Reply {
  enum class Type { kNil, kString, kStatus, kError, kInteger, kArray };
  Type type = Type::kNil;
  std::string text;
  std::int64_t integer = 0;
  std::vector<Reply> elements;
};

struct ReplyLimits {
  std::size_t max_reply_bytes = 64u << 20;  // one reply on the wire, all levels
  std::size_t max_elements = 1u << 20;      // array elements in one reply, all levels
  std::size_t max_line_bytes = 64u << 10;   // a status, error, integer or header line
  std::size_t max_depth = 8;                // arrays within arrays
};

// Bytes that are not a reply, or a reply beyond a limit. what() says which,
// without quoting the bytes.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReplyReader {
 public:
  explicit ReplyReader(ReplyLimits limits = {}) : limits_(limits) {}

  // Appends received bytes.
  void feed(std::string_view bytes);
  // The next complete reply, or nullopt while more bytes are needed. Throws
  // ProtocolError; the reader is then unusable (the connection must go).
  std::optional<Reply> next();
  // True when bytes past the replies taken have arrived (waiting, or part
  // of a reply being read).
  bool has_buffered_bytes() const noexcept { return position_ < buffer_.size() || is_reading_reply_; }

 private:
  // A string whose bytes are still arriving: read straight into its reply.
  struct PendingString {
    Reply* target = nullptr;
    std::size_t remaining = 0;  // bytes of the text still to come, then "\r\n"
  };
  struct OpenArray {
    Reply* array;
    std::size_t expected;
  };

  std::optional<std::string_view> take_line();
  // Reads one line and places its value. Returns false when more bytes are needed.
  bool read_value();
  bool read_string_bytes();
  Reply& place_value();
  // After a value is complete: closes the arrays it completes. True when the
  // whole reply is.
  bool complete_value();
  void count_bytes(std::size_t count);
  void compact();

  const ReplyLimits limits_;
  std::string buffer_;
  std::size_t position_ = 0;   // first byte not yet read
  std::size_t scanned_to_ = 0;  // no line end before this offset (from position_)
  bool is_reading_reply_ = false;
  Reply reply_;  // the reply being read
  std::vector<OpenArray> open_arrays_;
  std::optional<PendingString> pending_string_;
  std::size_t reply_bytes_ = 0;
  std::size_t reply_elements_ = 0;
};

}  // namespace tarnwick::cache::redis
