/*
 * Runs one child process under a deadline, times it, and supplies the checks and texts around such
 * a run. A tool calls check_working_dir before resolve_program when it is built, because a
 * relative program path is taken against that directory. On a call, run_child spawns and collects;
 * the tool words a nullopt with compact_duration and renders the status with exit_code_json. No
 * state is kept between calls.
 */
#include "child_run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/os_error.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::tools::shell {

namespace {

// The search path when we have no PATH at all: the system's usual one.
constexpr std::string_view kFallbackSearchPath = "/usr/local/bin:/usr/bin:/bin";
// 3,153,600,000 s, about 3.15e18 ns. A signed 64-bit count ends near 9.22e18, which leaves room to
// add the clock's present reading.
constexpr std::chrono::seconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

}  // namespace

std::optional<ChildRun> run_child(const process::Command& command, std::chrono::seconds timeout, std::size_t cap,
                                  std::string_view spawn_name) {
  const auto start = runtime::Clock::now();
  // Beyond a century the nanoseconds of the clock would overflow: no deadline.
  const runtime::Deadline deadline =
      timeout > kLongestTimeout ? runtime::Deadline::never() : runtime::Deadline::after(timeout);
  std::optional<process::ChildProcess> child;
  // Spawning and collecting have separate try blocks so that the message tells which one failed.
  // Exceptions other than std::system_error, a cancellation among them, pass through unchanged.
  try {
    child.emplace(process::ChildProcess::spawn(command));
  } catch (const std::system_error& error) {
    throw core::Error::other(fmt::format("spawn {}: {}", spawn_name, core::os_error_text(error.code().value())));
  }
  std::optional<process::Collected> collected;
  try {
    collected = child->collect(cap, deadline);
  } catch (const std::system_error& error) {
    throw core::Error::other(fmt::format("wait: {}", core::os_error_text(error.code().value())));
  }
  if (!collected) return std::nullopt;
  const auto elapsed = runtime::Clock::now() - start;
  ChildRun run{std::move(*collected), 0};
  // The cast to unsigned needs a value that is not negative: -1 ms would become
  // 18446744073709551615. Fractions are cut, so 1,999,999 ns gives 1.
  if (elapsed > runtime::Clock::duration::zero()) {
    run.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  return run;
}

std::string compact_duration(std::chrono::seconds timeout) {
  return timeout.count() == 0 ? std::string("0ns") : fmt::format("{}s", timeout.count());
}

// Tests whether a code is present, not its value: exit code 0 gives 0, not null.
core::Json exit_code_json(const process::ExitStatus& status) {
  return status.exit_code ? core::Json(*status.exit_code) : core::Json(nullptr);
}

void check_working_dir(std::string_view tool, const std::string& path) {
  struct stat status {};
  // c_str() ends at the first NUL, so "/tmp", NUL, "x" would otherwise be examined as "/tmp".
  if (path.find('\0') != std::string::npos) {
    throw core::Error::other(
        fmt::format("{}: cannot stat working_dir {}: {}", tool, path, "file name contained an unexpected NUL byte"));
  }
  if (::stat(path.c_str(), &status) != 0) {
    throw core::Error::other(fmt::format("{}: cannot stat working_dir {}: {}", tool, path, core::os_error_text(errno)));
  }
  if (!S_ISDIR(status.st_mode)) throw core::Error::other(fmt::format("{}: working_dir {} is not a directory", tool, path));
}

std::optional<std::string> resolve_program(std::string_view program, std::string_view working_dir) {
  const char* search_path = std::getenv("PATH");
  // The child starts in the working directory before its program is looked
  // up, so a relative program path must not be taken against it twice.
  std::error_code error;
  // With our directory at /srv and `working_dir` "work", "bin/tool" is sought under /srv/work.
  // Left relative, "work/bin/tool" would be looked up by the child as /srv/work/work/bin/tool.
  const std::string base = std::filesystem::absolute(std::filesystem::path(working_dir), error).string();
  return process::find_program(program, search_path != nullptr ? std::string_view(search_path) : kFallbackSearchPath,
                               error ? working_dir : std::string_view(base));
}

}  // namespace tarnwick::tools::shell
