// Strict decoding of standard base64 (RFC 4648 section 4): the alphabet with
// "+" and "/", padding required, and the unused bits of the last symbol zero,
// so that every byte string has exactly one accepted encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::providers::bedrock {

// The decoded bytes into `out` (unspecified after a refusal), or the reason
// the text is refused ("invalid length", "invalid byte 45 at offset 3", "invalid padding",
// "invalid last symbol 66 at offset 2").
std::optional<std::string> decode_base64(std::string_view text, std::string& out);

}  // namespace tarnwick::providers::bedrock
