// The user information cut from arbitrary text (a URL a caller gave, or one a
// sitemap listed): no crash, leak or hang; the result is the text with bytes
// taken out and nothing else changed, cutting again changes nothing, and no
// login that libcurl would send is left in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/http/client.hpp"

namespace http = tarnwick::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::string kept = http::without_userinfo(url);
  // What is kept is what was written, in order.
  std::size_t next = 0;
  for (const char character : kept) {
    next = url.find(character, next);
    if (next == std::string_view::npos) std::abort();
    ++next;
  }
  if (http::without_userinfo(kept) != kept) std::abort();
  if (http::userinfo_of(kept)) std::abort();
  return 0;
}
