// Base64 (RFC 4648): encoding, and strict decoding. Every byte string has exactly one
// accepted encoding, so the bits of the last symbol beyond the encoded bytes
// must be zero and padding is either canonical or absent, as the caller
// requires, and encoding gives that one form. Bytes outside the alphabet (white space included) are refused;
// callers that accept wrapped text remove the white space first.
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::text {

enum class Base64Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kUrlSafe,   // A-Z a-z 0-9 - _
};

enum class Base64Padding {
  kRequired,   // the length a multiple of 4, the last group padded with "=" as needed
  kForbidden,  // no "=" at all; a length of 1 modulo 4 is refused
};

// The one encoding of `bytes` in `alphabet`, padded with "=" or not.
std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                          Base64Padding padding = Base64Padding::kRequired);

// Decodes `text` into `out` (unspecified after a refusal). Returns nothing on
// success, or the reason the text is refused: "invalid length", "invalid byte
// 45 at offset 3", "invalid padding", "invalid last symbol 66 at offset 2".
std::optional<std::string> decode_base64(std::string_view text, std::string& out,
                                         Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                         Base64Padding padding = Base64Padding::kRequired);

}  // namespace tarnwick::text
