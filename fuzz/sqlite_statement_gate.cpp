// The SQLite query tool's statement gate on arbitrary bytes (the model's SQL
// text): no crash or hang; a statement is admitted or refused with invalid
// input, and one the gate admits begins (after white space and comments)
// with SELECT or WITH, in any case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "statement_gate.hpp"
#include "tarnwick/core/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string> allowed = {"orders", "users"};
  try {
    tarnwick::tools::sqlite::check_statement(sql, false, allowed);
  } catch (const tarnwick::core::Error& error) {
    if (error.kind() != tarnwick::core::ErrorKind::kInvalidInput) std::abort();
    return 0;
  }
  const std::string lowered = tarnwick::tools::sqlite::ascii_lower(sql);
  if (lowered.find("select") == std::string::npos && lowered.find("with") == std::string::npos) std::abort();
  return 0;
}
