#include "tarnwick/http/sse.hpp"

#include <cstring>

#include <fmt/format.h>

#include "tarnwick/text/utf8.hpp"

namespace tarnwick::http {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A line buffer larger than this is let go once its line is read, rather
// than kept for the rest of the stream: lines of this size are rare.
constexpr std::size_t kKeptLineCapacity = std::size_t{64} << 10;

const char* kind_label(SseError::Kind kind) {
  switch (kind) {
    case SseError::Kind::kTransport:
      return "Transport error";
    case SseError::Kind::kUtf8:
      return "UTF8 error";
    case SseError::Kind::kParse:
      return "Parse error";
  }
  return "Parse error";
}

// Eight bytes at a time: true when any byte of `word` equals `byte`.
inline bool has_byte(std::uint64_t word, std::uint8_t byte) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t mixed = word ^ (kOnes * byte);
  return ((mixed - kOnes) & ~mixed & kHighs) != 0;
}

// Offset of the first CR or LF in [0, size), or `size` when there is none.
std::size_t find_line_end(const char* bytes, std::size_t size) {
  std::size_t offset = 0;
  for (; offset + 8 <= size; offset += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + offset, 8);
    if (has_byte(word, '\n') || has_byte(word, '\r')) break;
  }
  for (; offset < size; ++offset) {
    if (bytes[offset] == '\n' || bytes[offset] == '\r') return offset;
  }
  return size;
}

}  // namespace

SseError::SseError(Kind kind, const std::string& detail)
    : std::runtime_error(fmt::format("{}: {}", kind_label(kind), detail)), kind_(kind) {}

SseParser::SseParser(SseParserOptions options) : options_(options) {}

void SseParser::feed(std::string_view chunk, std::vector<SseEvent>& out) {
  std::string first_bytes;
  if (at_stream_start_) {
    // The byte-order mark may arrive split over several chunks: hold the first
    // bytes back until they either are or cannot become the mark.
    partial_line_.append(chunk);
    if (partial_line_.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(partial_line_)) return;
    at_stream_start_ = false;
    first_bytes.swap(partial_line_);
    chunk = first_bytes;
    if (chunk.starts_with(kByteOrderMark)) chunk.remove_prefix(kByteOrderMark.size());
  }

  std::size_t position = 0;
  if (after_cr_ && !chunk.empty()) {
    after_cr_ = false;
    if (chunk[0] == '\n') position = 1;
  }
  while (position < chunk.size()) {
    const std::size_t line_end = position + find_line_end(chunk.data() + position, chunk.size() - position);
    if (line_end == chunk.size()) {
      if (partial_line_.size() + (line_end - position) > options_.max_event_bytes) {
        throw SseError(SseError::Kind::kParse,
                       fmt::format("line longer than {} bytes", options_.max_event_bytes));
      }
      partial_line_.append(chunk.substr(position));
      break;
    }
    if (partial_line_.empty()) {
      process_line(chunk.substr(position, line_end - position), out);
    } else {
      partial_line_.append(chunk.substr(position, line_end - position));
      process_line(partial_line_, out);
      if (partial_line_.capacity() > kKeptLineCapacity) {
        std::string().swap(partial_line_);
      } else {
        partial_line_.clear();
      }
    }
    position = line_end + 1;
    if (chunk[line_end] == '\r') {
      if (position == chunk.size()) {
        after_cr_ = true;
      } else if (chunk[position] == '\n') {
        ++position;
      }
    }
  }
}

void SseParser::finish(std::vector<SseEvent>& out) {
  if (at_stream_start_) {
    // Fewer bytes than a byte-order mark arrived: they still form a last line.
    at_stream_start_ = false;
    if (partial_line_ == kByteOrderMark.substr(0, partial_line_.size())) partial_line_.clear();
  }
  if (!partial_line_.empty()) {
    std::string line;
    line.swap(partial_line_);
    process_line(line, out);
  }
  if (options_.delivers_unterminated_event) {
    dispatch(out);
    return;
  }
  // An event without its closing blank line is incomplete: it is dropped.
  data_.clear();
  event_type_.clear();
  retry_.reset();
}

std::size_t SseParser::buffered_bytes() const noexcept { return partial_line_.capacity() + data_.capacity(); }

void SseParser::check_utf8(std::string_view line) const {
  if (!text::is_valid_utf8(line)) throw SseError(SseError::Kind::kUtf8, "invalid UTF-8 sequence in a line");
}

void SseParser::process_line(std::string_view line, std::vector<SseEvent>& out) {
  check_utf8(line);
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;  // a comment, often sent as a keep-alive

  std::string_view field = line;
  std::string_view value;
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (data_.size() + value.size() + 1 > options_.max_event_bytes) {
      throw SseError(SseError::Kind::kParse, fmt::format("event data longer than {} bytes", options_.max_event_bytes));
    }
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_.assign(value);
  } else if (field == "retry") {
    std::uint64_t milliseconds = 0;
    bool is_number = !value.empty() && value.size() <= 19;
    for (const char digit : value) {
      if (digit < '0' || digit > '9') {
        is_number = false;
        break;
      }
      milliseconds = milliseconds * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    if (is_number) retry_ = milliseconds;
  }
  // Any other field is ignored.
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (!data_.empty()) data_.pop_back();  // the LF after the last data line
  if (data_.empty()) {
    event_type_.clear();
    retry_.reset();
    return;
  }
  SseEvent event;
  event.event.swap(event_type_);
  event.data.swap(data_);
  event.id = last_event_id_;
  event.retry = retry_;
  retry_.reset();
  out.push_back(std::move(event));
}

}  // namespace tarnwick::http
