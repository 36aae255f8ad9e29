// The stored response encoding: the byte form of a chat response in the
// SQLite response cache and in Redis values. It has no header, version or
// checksum, so its layout is fixed forever:
//
//   role (u32 variant index), content parts (u64 count, then each part:
//   its tag as a text, then "text": the text; "image": the source tag as a
//   text, then "url": the URL, or "base64": media type and data), tool calls
//   (u64 count, then id, name, and the arguments as a text holding their
//   compact JSON), tool_call_id and name (optional texts: byte 0, or byte 1
//   and a text), the cache mark (byte 0 or 1), finish reason (u32 variant
//   index), usage (five u32 counts), model (a text). Integers are
//   little-endian; a text is a u64 byte count and that many UTF-8 bytes.
//
// Pure functions; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::core {
struct ChatResponse;
}  // namespace tarnwick::core

namespace tarnwick::cache {

// Stored bytes that do not decode. what() is the decoder's text ("io error:
// unexpected end of file", "invalid value: integer `4`, expected variant
// index 0 <= i < 4", ...), which the backends carry in their own errors.
class StoredResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The encoding of `response`, sized exactly before it is written. Cannot fail.
std::string encode_cached_response(const core::ChatResponse& response);

// The response encoded in `bytes`; bytes after the model are ignored.
// Throws StoredResponseError. A count read from the bytes never reserves
// more than 1 MiB before its items arrive.
core::ChatResponse decode_cached_response(std::string_view bytes);

}  // namespace tarnwick::cache
