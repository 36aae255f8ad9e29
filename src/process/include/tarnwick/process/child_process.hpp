// Child processes started on behalf of a caller that must not trust them (a
// model's shell command, a Python snippet, an MCP server): the one way the
// system starts a program.
//
// A child is started with posix_spawn (never a bare fork in our threaded
// process), in a session and process group of its own, with every signal at
// its default disposition and none blocked, with exactly the environment the
// command lists, and with no descriptor of ours but its three standard
// streams. Standard output is always a pipe to us; standard input is the null
// device or a pipe; standard error a pipe, the null device or ours.
//
// Two uses:
//  - run to the end: `collect` reads both output pipes without blocking a
//    runtime worker (runtime/fd_wait.hpp) until the child has exited and both
//    pipes are closed, keeping at most a cap of each stream and counting the
//    rest, so a child that writes gigabytes never blocks on a full pipe and
//    never grows our memory;
//  - a long-lived peer: `write_stdin` and `read_line` exchange lines,
//    `read_error_line` reads what it logs (a peer's log must be read, or it
//    blocks on a full pipe), and `terminate` closes it gracefully (end of
//    input, a short wait, SIGTERM, SIGKILL).
// Whatever happens, the child's whole process group is killed (SIGKILL) and
// the child reaped: when it exits (a grandchild left in the background dies
// with it and cannot hold the pipes open), when `kill` or `terminate` is
// called, and when the ChildProcess is destroyed (a timeout, a cancelled
// call, an exception). A descendant that starts a session of its own leaves
// the group; a command that `contains_descendants` keeps it in reach: its
// program runs under a small reaper process of ours, the child subreaper of
// everything the program starts, which kills and reaps every descendant when
// the program ends or the child is killed.
//
//   ChildProcess child = ChildProcess::spawn(command);     // throws SpawnError
//   std::optional<Collected> out = child.collect(65536, deadline);
//   if (!out) throw MyTimeout();   // destroying `child` kills its group
//
// Every wait observes the calling thread's current cancel token
// (runtime/cancel.hpp) and throws runtime::Cancelled when it is cancelled.
//
// Thread safety: a ChildProcess is one object with three sides. The input
// side (write_stdin, close_stdin), the output side (read_line, collect) and
// the error side (read_error_line) may each be used by one thread at a time,
// the three sides by three threads at once.
// kill and terminate may be called from any thread at any time (terminate
// also closes the input: not while another thread writes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::process {

// Where the child's standard input comes from.
enum class InputMode {
  kNull,  // the null device: a read meets end of file at once
  kPipe,  // a pipe written by write_stdin
};

// Where the child's standard error goes.
enum class ErrorMode {
  kPipe,     // a pipe read by collect, or line by line by read_error_line
  kNull,     // the null device
  kInherit,  // our own standard error (a server's log on the caller's terminal)
};

// What to start. The program is never searched for: resolve a bare name
// with find_program first, once, so that what runs is fixed.
struct Command {
  std::string program;                 // the path handed to the system; also argv[0]
  std::vector<std::string> arguments;  // argv[1..], each passed as one argument, no shell
  std::string working_dir;             // the child's current directory; empty: ours
  std::vector<std::string> environment;  // exactly the child's environment, "NAME=value" each
  InputMode input = InputMode::kNull;
  ErrorMode error = ErrorMode::kPipe;
  // Runs the program under the reaper (see above): pid() is then the
  // reaper's, and the exit status the program's. Where the system refuses
  // to run the reaper (no memory files, or memory files not executable), the
  // program runs directly.
  bool contains_descendants = false;
};

// A start that failed: code() is the system's reason (ENOENT for a missing
// program, ENOTDIR or ENOENT for a vanished working directory, EINVAL for a
// text holding a NUL byte); what() is core::os_error_text of it, as
// "No such file or directory (os error 2)".
class SpawnError : public std::system_error {
 public:
  explicit SpawnError(int error_number);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The absolute path of the program `name` would start: `name` itself when it
// holds a "/" (made absolute against `base_dir` when relative), else the
// first executable regular file called `name` in the directories of
// `search_path` (a PATH value). Directories that are not absolute ("", ".")
// are skipped, so that a file dropped in a working directory is never found.
// nullopt when nothing is found. Reads the file system.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path,
                                        std::string_view base_dir);

// The "NAME=value" entries of our own environment whose names are in
// `names`, in the order of `names` (names we lack are left out). Reads the
// environment once; a caller that changes it concurrently is not our concern.
std::vector<std::string> environment_subset(const std::vector<std::string>& names);

// How a child ended.
struct ExitStatus {
  std::optional<int> exit_code;  // 0..255 when it exited; nullopt when a signal ended it
  int signal = 0;                // the signal that ended it, else 0
};

// What `collect` gathered: the first `cap` bytes of each stream and the
// number of bytes after them that were read and dropped.
struct Collected {
  std::string stdout_bytes;
  std::string stderr_bytes;  // empty unless standard error was a pipe
  std::uint64_t stdout_dropped = 0;
  std::uint64_t stderr_dropped = 0;
  ExitStatus status;
};

// How a read_line ended.
enum class LineStatus {
  kLine,      // `line` holds the next line, without its "\n" (nor a "\r" before it)
  kEnd,       // standard output was closed; `line` holds an unterminated last piece, if any
  kTimedOut,  // the deadline passed; what was read so far is kept for the next call
  kTooLong,   // the line exceeds the limit: it is read to its end and dropped
};

class ChildProcess {
 public:
  // Starts `command`. Throws SpawnError when the system refuses (the
  // program is missing or not executable, the directory is gone, a text
  // holds a NUL byte); std::system_error when pipes cannot be made.
  static ChildProcess spawn(const Command& command);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Kills the child's process group unless the child has been reaped, reaps
  // it and closes our ends of the pipes.
  ~ChildProcess();

  pid_t pid() const noexcept;

  // Reads standard output and standard error to their end and waits for the
  // child to exit, keeping at most `cap` bytes of each stream. Returns
  // nullopt when `deadline` passes first (the child is left running: destroy
  // the object or call kill). Throws runtime::Cancelled, or std::system_error
  // when a read or the wait fails. REQUIRES: called once; no read_line.
  std::optional<Collected> collect(std::size_t cap, runtime::Deadline deadline);

  // Writes all of `bytes` to standard input. Returns false when `deadline`
  // passes first (part may have been written). Throws std::system_error
  // (EPIPE once the child closed its input or exited).
  // REQUIRES: InputMode::kPipe, input not closed.
  bool write_stdin(std::string_view bytes, runtime::Deadline deadline);
  // Closes standard input: the child reads end of file. Idempotent.
  void close_stdin() noexcept;

  // Reads the next line of standard output into `line` (at most
  // `max_line_bytes` bytes, its terminator not counted).
  LineStatus read_line(std::string& line, std::size_t max_line_bytes, runtime::Deadline deadline);
  // The same for standard error. kEnd at once when standard error is not a
  // pipe. REQUIRES: no collect.
  LineStatus read_error_line(std::string& line, std::size_t max_line_bytes, runtime::Deadline deadline);

  // Kills the process group now and reaps the child; returns how it ended.
  // Idempotent: later calls return the first status.
  ExitStatus kill() noexcept;
  // Ends a long-lived child gracefully: closes its input, waits up to
  // `grace` for it to exit, then sends SIGTERM to its group and waits up to
  // `grace` again, then kills the group; the child is reaped in every case.
  // A cancelled wait cuts the grace short: it goes straight to the kill.
  ExitStatus terminate(std::chrono::milliseconds grace) noexcept;

  // What a child owns; opaque outside the kit.
  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::process
