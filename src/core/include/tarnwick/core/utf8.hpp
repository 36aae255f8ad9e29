// UTF-8 checking, as strict as the reader: overlong forms, surrogates
// (U+D800 to U+DFFF) and values above U+10FFFF are malformed. Uses the
// widest vector unit the processor offers. Pure; any thread.
#pragma once

#include <string_view>

namespace tarnwick::core {

bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace tarnwick::core
