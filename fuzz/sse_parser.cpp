// Feeds arbitrary bytes to the event-stream parser, whole and in pieces, and
// checks that the split never changes the outcome: the same events, or the
// same error; and that, fed in pieces, the parser never holds more than a
// few times its bound on a line or an event, whatever it has read before.
// Half the inputs (by their first byte) also deliver an event cut off by the
// end of the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/http/sse.hpp"

namespace {

struct Outcome {
  std::vector<tarnwick::http::SseEvent> events;
  std::string error;
};

constexpr std::size_t kMaxEventBytes = 4096;

Outcome parse(std::string_view input, std::size_t piece_size, bool delivers_unterminated_event) {
  tarnwick::http::SseParser parser(tarnwick::http::SseParserOptions{
      .max_event_bytes = kMaxEventBytes, .delivers_unterminated_event = delivers_unterminated_event});
  Outcome outcome;
  try {
    for (std::size_t offset = 0; offset < input.size(); offset += piece_size) {
      parser.feed(input.substr(offset, piece_size), outcome.events);
      if (piece_size <= input.size() && parser.buffered_bytes() > 8 * kMaxEventBytes) std::abort();
    }
    parser.finish(outcome.events);
  } catch (const tarnwick::http::SseError& error) {
    outcome.error = error.what();
  }
  return outcome;
}

bool same_events(const std::vector<tarnwick::http::SseEvent>& left, const std::vector<tarnwick::http::SseEvent>& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (left[index].event != right[index].event || left[index].data != right[index].data ||
        left[index].id != right[index].id || left[index].retry != right[index].retry || left[index].data.empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_size = 1 + data[0] % 17;
  const bool delivers_unterminated_event = (data[0] & 0x80) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = parse(input, input.size() + 1, delivers_unterminated_event);
  const Outcome pieces = parse(input, piece_size, delivers_unterminated_event);
  if (whole.error != pieces.error) std::abort();
  // Events delivered before an error depend on where the input was cut.
  if (whole.error.empty() && !same_events(whole.events, pieces.events)) std::abort();
  return 0;
}
