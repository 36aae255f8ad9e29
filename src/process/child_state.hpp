// What a ChildProcess owns. Private to the process kit.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include "tarnwick/process/descriptor.hpp"
#include "tarnwick/process/child_process.hpp"

namespace tarnwick::process {

struct ChildProcess::State {
  pid_t pid = -1;       // also the child's process group
  bool is_reaper = false;  // the child is our reaper, running the program beneath it
  Descriptor pidfd;     // readable once the child has exited; closed when pidfds are missing
  Descriptor input;     // our end of its standard input, when piped
  Descriptor output;    // our end of its standard output
  Descriptor error;     // our end of its standard error, when piped

  // What reading one pipe line by line keeps between calls.
  struct PipeLines {
    std::string pending;              // bytes read after the last line
    bool is_discarding_line = false;  // inside a line past the limit
    bool is_closed = false;           // end of file was read
  };
  PipeLines output_lines;  // standard output: read_line and collect
  PipeLines error_lines;   // standard error: read_error_line

  std::mutex reap_mutex;
  bool is_reaped = false;  // guarded by reap_mutex; the pid may be reused once true
  ExitStatus status;       // guarded by reap_mutex; valid once is_reaped
};

}  // namespace tarnwick::process
