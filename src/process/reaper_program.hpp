// The reaper program (reaper/reaper_main.c), built with the library and
// carried inside it. Private to the process kit.
#pragma once

#include "tarnwick/process/descriptor.hpp"

namespace tarnwick::process {

// A sealed, executable memory file holding the reaper program, made on
// first use and open for the life of the process (close-on-exec, above the
// standard descriptors); -1 when the system makes no such file.
int reaper_program_file() noexcept;

// Waits for the reaper's start report: 0 once it has started the program,
// else the system's error number for the start. Blocks (briefly: until the
// program's exec).
int read_start_report(const Descriptor& read_end) noexcept;

}  // namespace tarnwick::process
