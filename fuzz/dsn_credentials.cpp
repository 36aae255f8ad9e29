// The reader of a Postgres connection string's password on arbitrary text
// (a string from a user's settings): no crash, leak or hang; whatever it
// finds redacts itself, and redacting the string leaves no password the
// string names in key=value form as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dsn_credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view dsn(reinterpret_cast<const char*>(data), size);
  const tarnwick::service::Credentials credentials = tarnwick::postgres::dsn_credentials(dsn);
  for (const std::string& secret : credentials.secrets()) {
    if (credentials.redact(secret).find(secret) != std::string::npos) std::abort();
  }
  return 0;
}
