/*
 * Turns a chat response into one flat byte string and back. Integers are little-endian at fixed
 * width, a text is its u64 length and its bytes, a list is a u64 count and its items, and an
 * optional text starts with a tag byte. The encoder measures first and then writes; the decoder
 * reads the same fields in the same order. No field names or version number are stored, so both
 * sides must change together. A malformed blob is reported through fail() as StoredResponseError.
 */
#include "tarnwick/cache/stored_response.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::cache {
namespace {

using core::ChatResponse;
using core::ContentPart;
using core::ImageSource;
using core::Message;
using core::ToolCall;

// Width of the u64 length that Writer::text puts before the bytes.
constexpr std::size_t kTextPrefix = 8;
// Must match the usage lists in both the encoder and the decoder.
constexpr std::size_t kUsageCounts = 5;
// Up-front room a forged count may claim for one list.
constexpr std::size_t kMaxReserveBytes = 1048576;

// ---- Encoding ---------------------------------------------------------------

std::size_t text_size(std::string_view text) { return kTextPrefix + text.size(); }
std::size_t optional_text_size(const std::optional<std::string>& text) { return 1 + (text ? text_size(*text) : 0); }

// Mirrors the branches that write a part in encode_cached_response. A text part "hi" takes (8 + 4)
// + (8 + 2) = 22 bytes. The sum only sets the reserved room, so a wrong one costs a reallocation
// or spare memory, not a wrong blob.
std::size_t part_size(const ContentPart& part) {
  if (const std::string* text = part.text_if()) return text_size("text") + text_size(*text);
  const ImageSource& source = std::get<ContentPart::Image>(part.value).source;
  if (const auto* url = std::get_if<ImageSource::Url>(&source.value)) {
    return text_size("image") + text_size("url") + text_size(url->url);
  }
  const auto& inline_image = std::get<ImageSource::Base64>(source.value);
  return text_size("image") + text_size("base64") + text_size(inline_image.media_type) + text_size(inline_image.data);
}

class Writer {
 public:
  explicit Writer(std::size_t size) { bytes_.reserve(size); }

  void u32(std::uint32_t value) { little_endian(value, 4); }
  void u64(std::uint64_t value) { little_endian(value, 8); }
  void byte(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void text(std::string_view text) {
    u64(text.size());
    bytes_.append(text);
  }
  void optional_text(const std::optional<std::string>& text) {
    byte(text ? 1 : 0);
    if (text) this->text(*text);
  }
  // Callable only on an rvalue, because it moves the buffer out and leaves the writer spent.
  std::string finish() && { return std::move(bytes_); }

 private:
  // Shifts instead of copying memory, so the host's byte order does not matter: 0x0102 at width 4
  // becomes 02 01 00 00.
  void little_endian(std::uint64_t value, int width) {
    for (int byte_idx = 0; byte_idx < width; ++byte_idx) bytes_.push_back(static_cast<char>(value >> (8 * byte_idx)));
  }
  std::string bytes_;
};

// ---- Decoding ---------------------------------------------------------------

[[noreturn]] void fail(std::string text) { throw StoredResponseError(std::move(text)); }

// The description of the first UTF-8 fault in `bytes`, worded by where the
// fault starts and how many bytes of it are malformed.
std::string describe_utf8_fault(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    const text::Utf8Unit unit = text::read_utf8_unit(bytes, index);
    if (unit.is_cut) return fmt::format("incomplete utf-8 byte sequence from index {}", index);
    if (!unit.is_valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", unit.length, index);
    index += unit.length;
  }
  // Reached only if the walk meets no fault in bytes the caller found invalid.
  return "invalid utf-8";
}

// A cursor over the blob that checks the bytes left before it reads. position_ never passes the
// end, so the subtraction that gives the bytes left cannot wrap. It views the bytes without owning
// them, but the texts it returns are copies.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
  std::uint64_t u64() { return little_endian(8); }
  std::uint8_t byte() {
    need(1);
    return static_cast<std::uint8_t>(bytes_[position_++]);
  }
  std::string text() {
    const std::uint64_t length = u64();
    // Compared with the bytes left rather than by adding to position_, which could wrap for a huge
    // length.
    if (length > bytes_.size() - position_) fail("io error: ");
    std::string_view text = bytes_.substr(position_, length);
    position_ += length;
    if (!text::is_valid_utf8(text)) fail("string is not valid utf8: " + describe_utf8_fault(text));
    return std::string(text);
  }
  std::optional<std::string> optional_text() {
    const std::uint8_t tag = byte();
    if (tag == 0) return std::nullopt;
    if (tag != 1) fail(fmt::format("tag for enum is not valid, found {}", tag));
    return text();
  }
  bool flag() {
    const std::uint8_t value = byte();
    if (value > 1) fail(fmt::format("invalid value: a byte that is not a boolean, expected 0 or 1, found {}", value));
    return value == 1;
  }
  // Checks the index before the caller casts it to an enum: with 4 variants, 3 passes and 4 fails.
  std::uint32_t variant_index(std::uint32_t variants) {
    const std::uint32_t index = u32();
    if (index >= variants) {
      fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, variants));
    }
    return index;
  }
  // A list's count, and the number of items to reserve for it up front.
  template <class Item>
  std::size_t count_and_reserve(std::vector<Item>& items) {
    const std::uint64_t count = u64();
    const std::uint64_t cap = kMaxReserveBytes / sizeof(Item);
    // The count comes from the blob and is unproven, so only the reservation is capped: items of
    // 100 bytes would get room for at most 10485. The full count is returned; if it is too large,
    // reading the items fails once the bytes run out.
    items.reserve(static_cast<std::size_t>(count < cap ? count : cap));
    return static_cast<std::size_t>(count);
  }

 private:
  void need(std::size_t width) const {
    if (bytes_.size() - position_ < width) fail("io error: unexpected end of file");
  }
  std::uint64_t little_endian(std::size_t width) {
    need(width);
    std::uint64_t value = 0;
    for (std::size_t byte_idx = 0; byte_idx < width; ++byte_idx) {
      // The step through unsigned char keeps a byte of 0x80 or more from sign-extending over the
      // higher bytes.
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[position_ + byte_idx])) << (8 * byte_idx);
    }
    position_ += width;
    return value;
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
};

ContentPart read_part(Reader& reader) {
  const std::string tag = reader.text();
  if (tag == "text") return ContentPart::from_text(reader.text());
  if (tag != "image") fail(core::unknown_variant(tag, {"text", "image"}).message());
  const std::string source_tag = reader.text();
  if (source_tag == "url") return ContentPart::from_image(ImageSource::from_url(reader.text()));
  if (source_tag != "base64") fail(core::unknown_variant(source_tag, {"url", "base64"}).message());
  // Read in its own statement because the order in which call arguments are evaluated is
  // unspecified; two reads in one call could swap the type and the data.
  std::string media_type = reader.text();
  return ContentPart::from_image(ImageSource::from_base64(std::move(media_type), reader.text()));
}

ToolCall read_tool_call(Reader& reader) {
  ToolCall call;
  call.id = reader.text();
  call.name = reader.text();
  const std::string arguments = reader.text();
  // A JSON failure is rethrown through fail(), so the caller meets the same error type as for a
  // damaged layout.
  try {
    call.arguments = core::parse_json(arguments);
  } catch (const core::JsonError& error) {
    fail(fmt::format("tool call arguments: {}", error.what()));
  }
  return call;
}

}  // namespace

std::string encode_cached_response(const ChatResponse& response) {
  const Message& message = response.message;
  std::vector<std::string> arguments;  // each call's JSON text, written once
  arguments.reserve(message.tool_calls.size());
  // The u32 role and the u64 count of content parts; the 8 added after the parts is the count of
  // tool calls.
  std::size_t size = 4 + 8;
  for (const ContentPart& part : message.content) size += part_size(part);
  size += 8;
  for (const ToolCall& call : message.tool_calls) {
    arguments.push_back(core::to_json_text(*call.arguments));
    size += text_size(call.id) + text_size(call.name) + text_size(arguments.back());
  }
  // The final 1 is the cache flag's byte.
  size += optional_text_size(message.tool_call_id) + optional_text_size(message.name) + 1;
  size += 4 + 4 * kUsageCounts + text_size(response.model);

  Writer writer(size);
  // The role and the finish reason are stored as their enumerators' numbers, so reordering either
  // enum changes what blobs already stored mean.
  writer.u32(static_cast<std::uint32_t>(message.role));
  writer.u64(message.content.size());
  for (const ContentPart& part : message.content) {
    if (const std::string* text = part.text_if()) {
      writer.text("text");
      writer.text(*text);
      continue;
    }
    writer.text("image");
    const ImageSource& source = std::get<ContentPart::Image>(part.value).source;
    if (const auto* url = std::get_if<ImageSource::Url>(&source.value)) {
      writer.text("url");
      writer.text(url->url);
    } else {
      const auto& inline_image = std::get<ImageSource::Base64>(source.value);
      writer.text("base64");
      writer.text(inline_image.media_type);
      writer.text(inline_image.data);
    }
  }
  writer.u64(message.tool_calls.size());
  for (std::size_t call_idx = 0; call_idx < message.tool_calls.size(); ++call_idx) {
    writer.text(message.tool_calls[call_idx].id);
    writer.text(message.tool_calls[call_idx].name);
    writer.text(arguments[call_idx]);
  }
  writer.optional_text(message.tool_call_id);
  writer.optional_text(message.name);
  writer.byte(message.cache ? 1 : 0);
  writer.u32(static_cast<std::uint32_t>(response.finish_reason));
  const core::Usage& usage = response.usage;
  // The order is part of the format; the decoder fills the same fields in the same sequence.
  for (std::uint32_t count : {usage.prompt, usage.completion, usage.total, usage.cache_creation, usage.cache_read}) {
    writer.u32(count);
  }
  writer.text(response.model);
  return std::move(writer).finish();
}

ChatResponse decode_cached_response(std::string_view bytes) {
  Reader reader(bytes);
  ChatResponse response;
  Message& message = response.message;
  // The bounds here and at the finish reason must grow with their enums, or newly added values
  // would be written but refused on reading.
  message.role = static_cast<core::Role>(reader.variant_index(4));
  const std::size_t part_count = reader.count_and_reserve(message.content);
  // Items are pushed one by one, so the list can still grow past a capped reservation.
  for (std::size_t part_idx = 0; part_idx < part_count; ++part_idx) message.content.push_back(read_part(reader));
  const std::size_t call_count = reader.count_and_reserve(message.tool_calls);
  for (std::size_t call_idx = 0; call_idx < call_count; ++call_idx) message.tool_calls.push_back(read_tool_call(reader));
  message.tool_call_id = reader.optional_text();
  message.name = reader.optional_text();
  message.cache = reader.flag();
  response.finish_reason = static_cast<core::FinishReason>(reader.variant_index(5));
  core::Usage& usage = response.usage;
  // Pointers, so that the loop assigns to the fields themselves.
  for (std::uint32_t* count : {&usage.prompt, &usage.completion, &usage.total, &usage.cache_creation, &usage.cache_read}) {
    *count = reader.u32();
  }
  response.model = reader.text();
  return response;
}

}  // namespace tarnwick::cache
