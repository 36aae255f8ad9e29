// The one wording of an operating-system error inside the system's messages:
// the error's description, then " (os error N)", as in
// "No such file or directory (os error 2)".
//
// Thread safety: any thread.
#pragma once

#include <string>

namespace tarnwick::core {

// The text of the system error number `error_number`.
std::string os_error_text(int error_number);

}  // namespace tarnwick::core
