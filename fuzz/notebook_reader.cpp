// The notebook reader, with and without outputs, per cell and joined.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/loaders/files/notebook.hpp"
#include "tarnwick/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tarnwick::text::is_valid_utf8(text)) return 0;
  const std::vector<std::string> types = {"code", "markdown"};
  // The one flag sets both switches, so the passes run false/false and true/true, never a mixed
  // pair.
  for (const bool flag : {false, true}) {
    // Caught per pass, so a LoaderError in the first still lets the second run; any other
    // exception escapes and ends the fuzzer.
    try {
      (void)tarnwick::loaders::files::notebook_documents(text, "fuzz.ipynb", flag, types, flag);
    } catch (const tarnwick::loaders::LoaderError&) {
    }
  }
  return 0;
}
