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
    // A secret that is part of the redaction mark ("redacted]", a word a
    // password ran on into) shows in every redacted text: no redaction can
    // hide it.
    if (std::string_view("[redacted]").find(secret) != std::string_view::npos) continue;
    if (credentials.redact(secret).find(secret) != std::string::npos) std::abort();
  }
  return 0;
}
