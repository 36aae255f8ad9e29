/*
 * Builds Reply trees with a loop and no recursion, so reading can stop at any byte and go on after
 * the next feed(). Each turn of next() either reads one line through read_value() or moves string
 * bytes through read_string_bytes(); complete_value() then closes the arrays which that value
 * filled. Unfinished work lives in members: the offsets into the buffer, the stack of open arrays
 * and the pending string. The last two point into the reply being built, so a reply must be
 * finished before reply_ is replaced.
 */
#include "redis_reply_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

namespace tarnwick::cache::redis {

namespace {

// The whole text must be the number: "12" gives 12, while "", "12a" and "+12" throw, as does a
// value that does not fit 64 bits.
std::int64_t parse_integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw ProtocolError("protocol error: invalid integer in reply");
  }
  return value;
}

}  // namespace

void ReplyReader::feed(std::string_view bytes) { buffer_.append(bytes); }

// Throws once the sum passes the cap; exactly max_reply_bytes is still accepted. The sum covers
// one reply and starts again from zero in next().
void ReplyReader::count_bytes(std::size_t count) {
  reply_bytes_ += count;
  if (reply_bytes_ > limits_.max_reply_bytes) {
    throw ProtocolError("protocol error: reply larger than " + std::to_string(limits_.max_reply_bytes) + " bytes");
  }
}

// Must not run while a view from take_line() is in use, because erasing moves the bytes under it.
void ReplyReader::compact() {
  // Bytes already read go once they are most of the buffer: each byte is
  // moved at most about once.
  if (position_ > 0 && position_ >= buffer_.size() / 2) {
    buffer_.erase(0, position_);
    // Both offsets count from the buffer's start, so this one moves back by the erased length. It
    // lags behind position_ while a string is read in pieces, and the min keeps it from wrapping
    // below zero.
    scanned_to_ -= std::min(scanned_to_, position_);
    position_ = 0;
  }
}

// Returns a view into buffer_ without the line end, good until the buffer changes. On nullopt
// position_ has not moved, so the line is taken whole by a later call.
std::optional<std::string_view> ReplyReader::take_line() {
  // Goes on where the last search stopped: after 100 bytes without a '\n', scanned_to_ is 100 and
  // the next call looks only at what came later.
  const std::size_t from = std::max(position_, scanned_to_);
  const void* found = from < buffer_.size() ? std::memchr(buffer_.data() + from, '\n', buffer_.size() - from) : nullptr;
  if (found == nullptr) {
    scanned_to_ = buffer_.size();
    if (buffer_.size() - position_ > limits_.max_line_bytes) {
      throw ProtocolError("protocol error: reply line longer than " + std::to_string(limits_.max_line_bytes) +
                          " bytes");
    }
    return std::nullopt;
  }
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
  const std::size_t length = end + 1 - position_;  // with "\r\n"
  // A '\n' as the first byte of the line gives length 1; testing that first keeps the second test
  // from looking at a byte before the line.
  if (length < 2 || buffer_[end - 1] != '\r') {
    throw ProtocolError("protocol error: line without carriage return in reply");
  }
  if (length - 2 > limits_.max_line_bytes) {
    throw ProtocolError("protocol error: reply line longer than " + std::to_string(limits_.max_line_bytes) + " bytes");
  }
  count_bytes(length);
  const std::string_view line(buffer_.data() + position_, length - 2);
  position_ = end + 1;
  scanned_to_ = position_;
  return line;
}

// Appends a slot to the innermost open array, so it may be called only once per value. The new
// Reply has type kNil, which is why the nil cases in read_value() return without setting anything.
Reply& ReplyReader::place_value() {
  if (open_arrays_.empty()) return reply_;
  return open_arrays_.back().array->elements.emplace_back();
}

// Closing one array can complete the one around it, hence the loop. In "*1", "*1", ":5" the
// integer fills the inner array, and with that popped the outer one has 1 of 1 elements and goes
// too.
bool ReplyReader::complete_value() {
  while (!open_arrays_.empty() && open_arrays_.back().array->elements.size() == open_arrays_.back().expected) {
    open_arrays_.pop_back();
  }
  return open_arrays_.empty();
}

// `remaining` includes the two bytes of the line end. For "$5" it starts at 7; with 3 bytes at
// hand 3 are taken and 4 remain, and at 2 only the line end is missing.
bool ReplyReader::read_string_bytes() {
  PendingString& pending = *pending_string_;
  const std::size_t available = buffer_.size() - position_;
  const std::size_t text_left = pending.remaining > 2 ? pending.remaining - 2 : 0;
  const std::size_t taken = std::min(available, text_left);
  pending.target->text.append(buffer_, position_, taken);
  position_ += taken;
  pending.remaining -= taken;
  if (pending.remaining > 2) return false;
  // The line end is taken as a pair; a '\r' that came alone stays buffered until its '\n' is
  // there.
  if (buffer_.size() - position_ < 2) return false;
  if (buffer_[position_] != '\r' || buffer_[position_ + 1] != '\n') {
    throw ProtocolError("protocol error: bulk string not followed by a line end");
  }
  position_ += 2;
  scanned_to_ = position_;
  pending_string_.reset();
  return true;
}

// True means that a line was consumed, not that a value is complete: '$' may leave a pending
// string and '*' an open array.
bool ReplyReader::read_value() {
  const std::optional<std::string_view> line = take_line();
  if (!line) return false;
  if (line->empty()) throw ProtocolError("protocol error: empty line in reply");
  const char kind = (*line)[0];
  const std::string_view rest = line->substr(1);
  switch (kind) {
    case '+':
    case '-': {
      Reply& value = place_value();
      value.type = kind == '+' ? Reply::Type::kStatus : Reply::Type::kError;
      value.text.assign(rest);
      return true;
    }
    case ':': {
      const std::int64_t number = parse_integer(rest);
      Reply& value = place_value();
      value.type = Reply::Type::kInteger;
      value.integer = number;
      return true;
    }
    case '$': {
      const std::int64_t length = parse_integer(rest);
      Reply& value = place_value();
      if (length < 0) return true;  // nil
      value.type = Reply::Type::kString;
      const auto size = static_cast<std::uint64_t>(length);
      // The text and its line end count now, before any of it is kept.
      if (size > limits_.max_reply_bytes) count_bytes(limits_.max_reply_bytes + 1);
      // Not reached for a size above the cap, since the call before it has thrown; a huge
      // announced length therefore gets neither to this sum nor to reserve().
      count_bytes(static_cast<std::size_t>(size) + 2);
      value.text.reserve(static_cast<std::size_t>(size));
      // An empty string becomes pending as well, with 2 remaining, because its line end is still
      // to be read.
      pending_string_ = PendingString{&value, static_cast<std::size_t>(size) + 2};
      return true;
    }
    case '*': {
      const std::int64_t count = parse_integer(rest);
      Reply& value = place_value();
      if (count < 0) return true;  // nil array
      value.type = Reply::Type::kArray;
      // Counted when announced: the elements of every level together.
      if (static_cast<std::uint64_t>(count) > limits_.max_elements - reply_elements_) {
        throw ProtocolError("protocol error: reply with more than " + std::to_string(limits_.max_elements) +
                            " elements");
      }
      // The check above keeps this sum at or below max_elements, so the subtraction there cannot
      // wrap for a later array.
      reply_elements_ += static_cast<std::size_t>(count);
      // An empty array is complete at once; it never joins the open ones and does not count toward
      // max_depth.
      if (count == 0) return true;
      if (open_arrays_.size() >= limits_.max_depth) {
        throw ProtocolError("protocol error: reply nested deeper than " + std::to_string(limits_.max_depth) +
                            " arrays");
      }
      // Room for what arrives, not for what the header announces. Only the
      // innermost open array grows, so the pointers to the open ones and to
      // a string being read stay valid.
      value.elements.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), 1024));
      open_arrays_.push_back(OpenArray{&value, static_cast<std::size_t>(count)});
      return true;
    }
    default:
      throw ProtocolError("protocol error: unknown reply type");
  }
}

std::optional<Reply> ReplyReader::next() {
  for (;;) {
    if (pending_string_) {
      if (!read_string_bytes()) {
        compact();
        return std::nullopt;
      }
    } else {
      if (!is_reading_reply_) {
        // With nothing buffered no reply may be started, or has_buffered_bytes() would report one
        // in progress on an idle connection.
        if (position_ == buffer_.size()) {
          compact();
          return std::nullopt;
        }
        is_reading_reply_ = true;
        reply_ = Reply();
        reply_bytes_ = 0;
        reply_elements_ = 0;
      }
      if (!read_value()) {
        compact();
        return std::nullopt;
      }
      // Only the string's header has been read; its slot must not count as complete until the text
      // and line end are in.
      if (pending_string_) continue;
    }
    if (complete_value()) {
      is_reading_reply_ = false;
      compact();
      return std::move(reply_);
    }
  }
}

}  // namespace tarnwick::cache::redis
