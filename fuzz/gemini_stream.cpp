// The Gemini event stream decoder: split invariance over arbitrary bytes
// (chat_stream_decoding.hpp).
#include "chat_stream_decoding.hpp"
#include "tarnwick/providers/gemini/chat_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarnwick::fuzzing::check_split_invariance<tarnwick::providers::gemini::GeminiStreamDecoder>(data, size);
}
