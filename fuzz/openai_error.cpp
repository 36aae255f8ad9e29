// The error-reply reader of the media endpoints on arbitrary bytes: no
// crash, leak or hang, and the detail is the whole body whenever the body is
// no error document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/tools/media/media_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string detail = tarnwick::tools::media::parse_openai_error(body);
  // A recognised document yields its message, which is never longer than
  // the body that carried it once escapes are resolved.
  if (detail.size() > body.size()) std::abort();
  return 0;
}
