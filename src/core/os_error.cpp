#include "tarnwick/core/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tarnwick::core {

std::string os_error_text(int error_number) {
  // strerror_r (the GNU form) may use the buffer or return a static text;
  // either way the result is ours alone, unlike strerror's.
  char buffer[256];
  const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, error_number);
}

}  // namespace tarnwick::core
