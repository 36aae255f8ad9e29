// The stored-response decoder on arbitrary bytes (a damaged row, a value
// written by another version): no crash, leak or hang, and every accepted
// response encodes to bytes that decode to an equal response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/cache/stored_response.hpp"
#include "tarnwick/core/model.hpp"

using tarnwick::cache::StoredResponseError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::core::ChatResponse response;
  try {
    response = tarnwick::cache::decode_cached_response(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const StoredResponseError&) {
    return 0;
  }
  const std::string encoded = tarnwick::cache::encode_cached_response(response);
  if (!(tarnwick::cache::decode_cached_response(encoded) == response)) std::abort();
  if (tarnwick::cache::encode_cached_response(tarnwick::cache::decode_cached_response(encoded)) != encoded) std::abort();
  return 0;
}
