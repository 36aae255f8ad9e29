// The pieces the S3 loader reads a listing with: element texts and the
// decoding of XML references in them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/loaders/services/s3.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  for (const std::string_view tag : {"Contents", "Key", "Size", "ETag", "IsTruncated", "NextContinuationToken"}) {
    if (const auto text = tarnwick::loaders::services::s3_xml_text(xml, tag)) (void)tarnwick::loaders::services::decode_xml_text(*text);
  }
  (void)tarnwick::loaders::services::decode_xml_text(xml);
  return 0;
}
