// The JSON form of a chat prompt template on arbitrary bytes: reading either
// gives a template or the form's error, and a template read back from its
// own written form is written the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/core/error.hpp"
#include "tarnwick/prompts/prompts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto read = tarnwick::prompts::ChatPromptTemplate::from_json(text);
    const std::string written = read.to_json();
    const auto again = tarnwick::prompts::ChatPromptTemplate::from_json(written);
    if (again.to_json() != written) std::abort();
    static_cast<void>(read.placeholder_names());
  } catch (const tarnwick::core::Error&) {
    // Not one JSON value, or not the template form (tool parts written back
    // are refused on reading, as the form says).
  }
  return 0;
}
