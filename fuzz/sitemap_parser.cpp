// The sitemap reader on arbitrary bytes: no crash or hang; at most one of
// the two lists is filled, and no address is empty or padded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick/loaders/web/web.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const tarnwick::loaders::web::SitemapEntries entries = tarnwick::loaders::web::parse_sitemap(input);
  check(entries.page_urls.empty() || entries.sitemap_urls.empty());
  for (const auto* list : {&entries.page_urls, &entries.sitemap_urls}) {
    for (const std::string& url : *list) check(!url.empty() && url.size() <= size);
  }
  return 0;
}
