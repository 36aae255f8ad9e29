// Unicode case mapping of UTF-8 texts. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::text {

// The full lower-case mapping of the root locale (one character may become
// several, and a capital sigma at the end of a word becomes the final
// sigma), as Python's str.lower() gives it. ASCII texts take a byte loop;
// others go through ICU. A text ICU refuses (not UTF-8) comes back as it is.
std::string to_lower(std::string_view text);

}  // namespace tarnwick::text
