// UTF-8 checking, as strict as the reader: overlong forms, surrogates
// (U+D800 to U+DFFF) and values above U+10FFFF are malformed. Uses the
// widest vector unit the processor offers. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::core {

bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text, every malformed sequence replaced by U+FFFD: one
// replacement per maximal ill-formed subpart (the lead byte and as many
// continuation bytes as still fitted), so "\xE2\x82" then "A" reads "\uFFFDA".
// For bodies of services that are quoted in error texts.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tarnwick::core
