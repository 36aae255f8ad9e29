// The check shared by the fuzz targets of the providers' stream decoders:
// arbitrary bytes read as an event stream, fed whole and in pieces, must give
// the same items and the same final response, or the same error, whatever the
// split; and a decoder must never fail in any other way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/http/sse.hpp"
#include "tarnwick/providers/common/decoded_chat_stream.hpp"

namespace tarnwick::fuzzing {

struct StreamOutcome {
  std::vector<core::ChatStreamEvent> events;
  std::string error;
  bool is_stream_error = false;  // the event stream itself failed, not the decoder
};

template <typename Decoder>
StreamOutcome decode_stream(std::string_view input, std::size_t piece_size) {
  http::SseParser parser(http::SseParserOptions{1 << 16});
  Decoder decoder("fuzz-model");
  StreamOutcome outcome;
  std::vector<http::SseEvent> events;
  try {
    const auto decode_events = [&] {
      for (const http::SseEvent& event : events) decoder.decode(event.data, outcome.events);
      events.clear();
    };
    for (std::size_t offset = 0; offset < input.size(); offset += piece_size) {
      parser.feed(input.substr(offset, piece_size), events);
      decode_events();
    }
    parser.finish(events);
    decode_events();
    outcome.events.emplace_back(core::ChatStreamEvent::Done{decoder.finish()});
  } catch (const http::SseError& error) {
    outcome.error = error.what();
    outcome.is_stream_error = true;
  } catch (const core::Error& error) {
    if (error.kind() != core::ErrorKind::kProvider) std::abort();
    outcome.error = error.what();
  }
  return outcome;
}

template <typename Decoder>
int check_split_invariance(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_size = 1 + data[0] % 23;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const StreamOutcome whole = decode_stream<Decoder>(input, input.size() + 1);
  const StreamOutcome pieces = decode_stream<Decoder>(input, piece_size);
  // Fed in pieces, events before a malformed byte are decoded (and may fail)
  // before the parser sees it; fed whole, the parser fails first.
  if (whole.is_stream_error) {
    if (pieces.error.empty()) std::abort();
    return 0;
  }
  if (whole.error != pieces.error || whole.events != pieces.events) std::abort();
  return 0;
}

}  // namespace tarnwick::fuzzing
