// Fuzzes the byte-pair encoders with arbitrary bytes (valid UTF-8 or not):
// no crash or hang, every byte lands in exactly one token, and the count
// agrees with the tokens.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "tarnwick/tokenizers/encoding.hpp"

using tarnwick::tokenizers::Encoding;
using tarnwick::tokenizers::EncodingId;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::shared_ptr<const Encoding>, 3> encodings = {
      Encoding::build(EncodingId::kO200kBase), Encoding::build(EncodingId::kCl100kBase),
      Encoding::build(EncodingId::kP50kEdit)};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& encoding : encodings) {
    std::string decoded;
    const auto tokens = encoding->encode(text);
    for (std::uint32_t token : tokens) {
      auto bytes = encoding->token_bytes(token);
      if (!bytes) std::abort();
      decoded += *bytes;
    }
    if (decoded != text || encoding->count(text) != tokens.size()) std::abort();
  }
  return 0;
}
