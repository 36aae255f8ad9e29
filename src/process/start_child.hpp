// Starting a child that ends with this process. The kernel sends a child its
// parent-death signal when the thread that started it ends, not the process,
// so every child is started by one thread that lives as long as the process
// (the starter thread, begun on first use and again in a fork child); the
// child asks for its death signal (SIGKILL unless its plan names another) on
// that thread's end before it runs the program.
// A host process killed outright (SIGKILL, a crash) then takes its shells,
// REPLs and MCP servers with it instead of leaving them to run on.
//
// The child is made as posix_spawn makes one (a clone that shares memory
// until exec, with every signal blocked meanwhile), and does only what may
// be done there: no allocation, no lock.
//
// Private to the process kit. Thread safety: start_child may be called from
// any thread at any time; calls are served one at a time.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace tarnwick::process {

// What the child becomes. Descriptors are this process's; each of the
// three standard ones is given a descriptor to copy, kDevNull or (not for
// input) kInherit, and `passed` descriptors are copied to kFirstPassed and
// up, in order. Every other descriptor is closed in the child.
struct ChildPlan {
  static constexpr int kDevNull = -1;
  static constexpr int kInherit = -2;
  static constexpr int kFirstPassed = 3;
  static constexpr int kMaxPassed = 2;

  const char* program = nullptr;        // an absolute path, run as is
  char* const* argv = nullptr;          // null-terminated
  char* const* envp = nullptr;          // null-terminated: the whole environment
  const char* working_dir = nullptr;    // null: this process's
  int input = kDevNull;
  int output = kDevNull;
  int error = kInherit;
  int passed[kMaxPassed] = {-1, -1};
  int passed_count = 0;
  int death_signal = SIGKILL;  // what the child gets when this process ends
};

// Starts the child in a session of its own, with every signal at its default
// and none blocked. Returns its pid (the caller reaps it), or throws
// SpawnError with the error number of the step that failed (exec's ENOENT
// or EACCES, chdir's, ...).
pid_t start_child(const ChildPlan& plan);

}  // namespace tarnwick::process
