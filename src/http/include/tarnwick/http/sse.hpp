// Incremental reader of server-sent events (the text/event-stream format).
//
// SseParser takes the body of an event stream in chunks of any size, split
// anywhere (inside a line, a CRLF pair or a UTF-8 sequence), and hands out each
// complete event as soon as its terminating blank line has arrived. It follows
// the event-stream rules: a leading byte-order mark is dropped; lines end with
// CRLF, LF or CR; lines starting with ':' are comments; "data" lines are joined
// with LF; an event whose data is empty is not delivered; an event cut off by
// the end of the stream is discarded (unless the options say otherwise).
// Input must be UTF-8.
//
// The parser keeps only the line and the event it is in the middle of: what
// it has read is dropped (and a buffer that one long line made large is let
// go), so an endless stream takes no more memory than its largest event.
//
// One parser belongs to one stream and is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::http {

struct SseEvent {
  std::string event;  // the "event" field; empty when the event named none
  std::string data;   // the "data" lines joined with LF; never empty
  std::string id;     // the last "id" seen on the stream so far
  std::optional<std::uint64_t> retry;  // a "retry" field of this event, in milliseconds
};

// Why a stream of events failed. The display text is the kind's label followed
// by the detail: "Transport error: {}", "UTF8 error: {}" or "Parse error: {}".
class SseError : public std::runtime_error {
 public:
  enum class Kind { kTransport, kUtf8, kParse };
  SseError(Kind kind, const std::string& detail);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

struct SseParserOptions {
  // Upper bound on one line and on one event's data, so that a stream that never
  // ends a line cannot exhaust memory; exceeding it is a parse error.
  std::size_t max_event_bytes = std::size_t{32} << 20;
  // Whether an event that the end of the stream cuts off before its blank
  // line is still delivered. The event-stream rules drop it; a peer that
  // sends one reply per body and closes (an MCP server) may end without it.
  bool delivers_unterminated_event = false;
};

class SseParser {
 public:
  explicit SseParser(SseParserOptions options = {});

  // Consumes one chunk and appends the events it completes to `out`, in order.
  // Throws SseError (kUtf8 or kParse); the parser is unusable afterwards.
  void feed(std::string_view chunk, std::vector<SseEvent>& out);

  // Marks the end of the stream: a final line without its terminator is still
  // read (so its fields count), but an event without its blank line is dropped
  // unless `delivers_unterminated_event` is set.
  void finish(std::vector<SseEvent>& out);

  // Memory held for input not handed out yet: the capacity of the buffers of
  // the unfinished line and event.
  std::size_t buffered_bytes() const noexcept;

 private:
  void process_line(std::string_view line, std::vector<SseEvent>& out);
  void check_utf8(std::string_view line) const;
  void dispatch(std::vector<SseEvent>& out);

  SseParserOptions options_;
  std::string partial_line_;      // bytes of a line whose terminator has not arrived
  std::string data_;              // data lines of the current event, each followed by LF
  std::string event_type_;
  std::string last_event_id_;
  std::optional<std::uint64_t> retry_;
  bool at_stream_start_ = true;   // a byte-order mark may still follow
  bool after_cr_ = false;         // the previous chunk ended with CR: a leading LF belongs to it
};

}  // namespace tarnwick::http
