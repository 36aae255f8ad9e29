// Decoding 1 MB of small event-stream messages (InvokeModel "chunk" frames of
// text deltas, cut into 1,400-byte pieces as they arrive from a socket),
// each figure beside the same-run baseline of a plain loop that only reads
// each prelude's lengths and copies the payload:
//  (a) the event-stream reader: both CRCs, the typed headers, the payload;
//  (b) the whole Bedrock chat stream: (a), then the outer JSON, base64 and the
//      Anthropic event of every chunk, giving out each delta.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/aws/event_stream.hpp"
#include "tarnwick/providers/bedrock/chat.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::core::Json;

// Frame boundaries do not line up with this size, so a frame can straddle two pieces. Every
// decoder below is fed pieces of this size, which puts the cost of rejoining split frames into
// each figure.
constexpr std::size_t kPiece = 1400;

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t offset = 0; offset < bytes.size(); offset += 3) {
    std::uint32_t group = 0;
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - offset);
    for (std::size_t index = 0; index < count; ++index) {
      // The first byte lands in bits 16 to 23, and a short last group leaves its low bits zero.
      group |= std::uint32_t{static_cast<unsigned char>(bytes[offset + index])} << (16 - 8 * index);
    }
    for (std::size_t index = 0; index < 4; ++index) {
      // A group of `count` bytes gives count + 1 characters, then padding. The single byte 77
      // gives indexes 19 and 16, so "TQ==".
      text.push_back(index <= count ? kAlphabet[(group >> (18 - 6 * index)) & 63] : '=');
    }
  }
  return text;
}

std::string chunk_stream(std::size_t at_least_bytes) {
  const std::string headers = tarnwick::aws::encode_string_header(":event-type", "chunk") +
                              tarnwick::aws::encode_string_header(":content-type", "application/json") +
                              tarnwick::aws::encode_string_header(":message-type", "event");
  std::string stream;
  // Size is tested before each append, so the stream ends on a whole frame and overshoots the
  // target by less than one.
  for (int index = 0; stream.size() < at_least_bytes; ++index) {
    const Json event = {{"type", "content_block_delta"},
                        {"index", 0},
                        {"delta", {{"type", "text_delta"}, {"text", " word" + std::to_string(index % 97)}}}};
    const Json payload = {{"bytes", base64(event.dump())}, {"p", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY"}};
    stream += tarnwick::aws::encode_event_stream_message(headers, payload.dump());
  }
  return stream;
}

// Reads a big-endian integer; the caller must ensure four bytes from `offset`. Going through
// unsigned char stops bytes above 127 from sign-extending into the higher bits.
std::uint32_t read_u32(const std::string& bytes, std::size_t offset) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[offset])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[offset + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[offset + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[offset + 3])};
}

// The baseline: buffer the pieces, read each prelude, copy each payload.
std::size_t copy_payloads(const std::string& stream) {
  std::string pending;
  std::size_t messages = 0;
  std::string payload;
  for (std::size_t offset = 0; offset < stream.size(); offset += kPiece) {
    pending.append(stream, offset, kPiece);
    std::size_t start = 0;
    // `start` never passes the end of `pending`, because a frame is consumed only once it is
    // complete; the unsigned subtraction therefore cannot wrap.
    while (pending.size() - start >= 12) {
      const std::size_t total = read_u32(pending, start);
      const std::size_t header_bytes = read_u32(pending, start + 4);
      if (pending.size() - start < total) break;
      // The 16 is the 12-byte prelude plus the 4-byte checksum that closes the frame. With total
      // 200 and header_bytes 80, the payload starts at byte 92 and is 104 bytes long.
      payload.assign(pending, start + 12 + header_bytes, total - header_bytes - 16);
      ++messages;
      start += total;
    }
    // Consumed frames are dropped once per piece, and the incomplete tail stays for the next
    // append.
    pending.erase(0, start);
  }
  // Reading `payload` here gives the copies a visible use. The extra one is part of the count the
  // other decoders must match.
  return messages + (payload.empty() ? 0 : 1);
}

std::size_t decode_messages(const std::string& stream) {
  tarnwick::aws::EventStreamReader reader;
  std::size_t messages = 0;
  bool has_payload = false;
  for (std::size_t offset = 0; offset < stream.size(); offset += kPiece) {
    reader.append(std::string_view(stream).substr(offset, kPiece));
    while (true) {
      tarnwick::aws::EventStreamOutcome outcome = reader.next();
      const auto* message = std::get_if<tarnwick::aws::EventStreamMessage>(&outcome);
      // Any outcome other than a message ends this piece. If decoding stopped early, the count
      // would fall short and the timing harness would abort.
      if (message == nullptr) break;
      has_payload = !message->payload.empty();
      ++messages;
    }
  }
  return messages + (has_payload ? 1 : 0);
}

std::size_t decode_chat_stream(const std::string& stream) {
  // The closure carries its own read position and returns nullopt at the end of the input. It
  // refers to `stream`, which must outlive the decoding.
  auto pieces = [&stream, offset = std::size_t{0}]() mutable -> std::optional<std::string> {
    if (offset >= stream.size()) return std::nullopt;
    std::string piece = stream.substr(offset, kPiece);
    offset += piece.size();
    return piece;
  };
  auto events = tarnwick::providers::bedrock::BedrockChat::decode_stream(pieces, "m");
  std::size_t deltas = 0;
  while (auto event = events->next()) {
    if (event->get_if<tarnwick::core::ChatStreamEvent::Delta>() != nullptr) ++deltas;
  }
  // Each frame holds one text delta, so deltas equal frames; the added one mirrors the payload
  // term of the other two counts.
  return deltas + 1;
}

template <typename Decode>
double megabytes_per_second(const std::string& stream, Decode decode, std::size_t expected) {
  // This untimed pass warms up the decoder and checks its count before any measurement.
  if (decode(stream) != expected) std::abort();
  double best = 1e18;
  for (int round = 0; round < 15; ++round) {
    const auto started = Clock::now();
    if (decode(stream) != expected) std::abort();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count());
  }
  return static_cast<double>(stream.size()) / 1e6 / best;
}

}  // namespace

int main() {
  const std::string stream = chunk_stream(1 << 20);
  // The baseline's count becomes the expected result for both real decoders, so a skipped frame or
  // delta aborts the run.
  const std::size_t expected = copy_payloads(stream);
  const double baseline = megabytes_per_second(stream, copy_payloads, expected);
  std::printf("event-stream decoding, 1 MB of chunk frames\tMB/s\t%.1f\tprelude read + payload copy\t%.1f\n",
              megabytes_per_second(stream, decode_messages, expected), baseline);
  std::printf("bedrock chat stream decoding, 1 MB of chunk frames\tMB/s\t%.1f\tprelude read + payload copy\t%.1f\n",
              megabytes_per_second(stream, decode_chat_stream, expected), baseline);
  return 0;
}
