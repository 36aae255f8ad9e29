// The Redis URL reader on arbitrary text (a URL from a user's settings): no
// crash, leak or hang; every refusal is a configuration error, and whatever
// is accepted names a host or a socket path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "redis_client.hpp"

namespace redis = tarnwick::cache::redis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const redis::ConnectionSettings settings =
        redis::parse_url(std::string_view(reinterpret_cast<const char*>(data), size));
    if (settings.is_unix ? settings.socket_path.empty() : settings.host.empty()) std::abort();
  } catch (const redis::ClientError& error) {
    if (error.kind() != redis::ErrorKind::kInvalidClientConfig) std::abort();
  }
  return 0;
}
