// The DOCX XML walk on arbitrary bytes: no crash, leak or hang; it returns
// text without trailing line feeds or fails with one of its "docx" texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/loaders/files/docx.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const std::string text = tarnwick::loaders::files::docx_text_of_document_xml(input);
    check(text.empty() || text.back() != '\n');
  } catch (const tarnwick::loaders::LoaderError& error) {
    check(std::string_view(error.what()).starts_with("docx xml"));
  }
  return 0;
}
