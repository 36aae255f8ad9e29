// What the shell and REPL tools share: a child run to its end under a
// timeout, and the texts of its failures and results.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/core/json.hpp"
#include "tarnwick/process/child_process.hpp"

namespace tarnwick::tools::shell {

struct ChildRun {
  process::Collected collected;
  std::uint64_t elapsed_ms = 0;  // whole milliseconds from just before the start to the end
};

// Starts `command` and collects it, keeping `cap` bytes of each stream.
// Returns nullopt when `timeout` passes first; the child's group is killed
// by then. Throws core::Error Other "spawn {spawn_name}: {reason}" when it
// cannot start and "wait: {reason}" when reading or waiting fails;
// runtime::Cancelled when the call is cancelled (the child is killed too).
std::optional<ChildRun> run_child(const process::Command& command, std::chrono::seconds timeout, std::size_t cap,
                                  std::string_view spawn_name);

// A timeout as messages show it: "30s", or "0ns" for none.
std::string compact_duration(std::chrono::seconds timeout);

// `exit_code`: the code, or null when a signal ended the child.
core::Json exit_code_json(const process::ExitStatus& status);

// The directory a tool runs its children in, checked once. Throws core::Error
// Other "{tool}: cannot stat working_dir {path}: {reason}" or "{tool}:
// working_dir {path} is not a directory".
void check_working_dir(std::string_view tool, const std::string& path);

// The absolute path of `program` as our PATH finds it now (a name with a "/"
// taken against `working_dir`), if any.
std::optional<std::string> resolve_program(std::string_view program, std::string_view working_dir);

}  // namespace tarnwick::tools::shell
