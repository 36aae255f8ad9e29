// Starting a child: the command's texts checked, its descriptors and its
// plan set up, and the program found once by name.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "tarnwick/process/descriptor.hpp"
#include "tarnwick/core/os_error.hpp"
#include "tarnwick/process/child_process.hpp"
#include "child_state.hpp"
#include "reaper_program.hpp"
#include "start_child.hpp"

extern char** environ;

namespace tarnwick::process {

namespace {

bool has_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// The argument vectors exec takes: pointers into the command's strings,
// null-terminated.
std::vector<char*> pointers_to(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> pointers;
  pointers.reserve(rest.size() + 2);
  if (first != nullptr) pointers.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& text : rest) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

bool is_executable_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

SpawnError::SpawnError(int error_number)
    : std::system_error(error_number, std::generic_category()), text_(core::os_error_text(error_number)) {}

Pipe make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return Pipe{Descriptor(ends[0]), Descriptor(ends[1])};
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path,
                                        std::string_view base_dir) {
  if (name.empty() || has_nul(name)) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (name.front() == '/' || base_dir.empty()) return std::string(name);
    std::string path(base_dir);
    if (path.back() != '/') path += '/';
    path += name;
    return path;
  }
  while (!search_path.empty()) {
    const std::size_t colon = search_path.find(':');
    const std::string_view directory = search_path.substr(0, colon);
    search_path = colon == std::string_view::npos ? std::string_view() : search_path.substr(colon + 1);
    if (directory.empty() || directory.front() != '/') continue;
    std::string candidate(directory);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> environment_subset(const std::vector<std::string>& names) {
  std::vector<std::string> entries;
  for (const std::string& name : names) {
    if (name.empty() || name.find('=') != std::string::npos) continue;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.size() > name.size() && text.compare(0, name.size(), name) == 0 && text[name.size()] == '=') {
        entries.emplace_back(text);
        break;
      }
    }
  }
  return entries;
}

namespace {

// Where the reaper finds its own program file and its start report.
constexpr int kReaperProgramFd = 3;
constexpr int kReaperReportFd = 4;
constexpr const char* kReaperPath = "/proc/self/fd/3";

// `descriptor` moved above the descriptors a child gets (0 to 4): moving it
// there with a file action then clears its close-on-exec mark, which a move
// onto itself would not.
Descriptor above_child_descriptors(Descriptor descriptor) {
  constexpr int kLowestFree = 10;
  const int moved = ::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, kLowestFree);
  if (moved < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
  return Descriptor(moved);
}

}  // namespace

ChildProcess ChildProcess::spawn(const Command& command) {
  // A NUL would silently cut the text the system sees: refuse it instead.
  bool is_clean = !has_nul(command.program) && !has_nul(command.working_dir);
  for (const std::string& argument : command.arguments) is_clean = is_clean && !has_nul(argument);
  for (const std::string& entry : command.environment) is_clean = is_clean && !has_nul(entry);
  if (!is_clean) throw SpawnError(EINVAL);

  auto state = std::make_unique<State>();
  ChildPlan plan;
  std::optional<Pipe> input;
  if (command.input == InputMode::kPipe) {
    input = make_pipe();
    plan.input = input->read_end.get();
  }
  Pipe output = make_pipe();
  plan.output = output.write_end.get();
  std::optional<Pipe> error;
  switch (command.error) {
    case ErrorMode::kPipe:
      error = make_pipe();
      plan.error = error->write_end.get();
      break;
    case ErrorMode::kNull:
      plan.error = ChildPlan::kDevNull;
      break;
    case ErrorMode::kInherit:
      plan.error = ChildPlan::kInherit;
      break;
  }
  const int reaper = command.contains_descendants ? reaper_program_file() : -1;
  std::optional<Pipe> start_report;
  if (reaper >= 0) {
    start_report = make_pipe();
    start_report->write_end = above_child_descriptors(std::move(start_report->write_end));
    static_assert(kReaperProgramFd == ChildPlan::kFirstPassed && kReaperReportFd == kReaperProgramFd + 1);
    plan.passed[0] = reaper;
    plan.passed[1] = start_report->write_end.get();
    plan.passed_count = 2;
    // The reaper ends the program's whole tree on SIGTERM; SIGKILL would
    // leave that tree to run on without it.
    plan.death_signal = SIGTERM;
  }
  if (!command.working_dir.empty()) plan.working_dir = command.working_dir.c_str();
  // A session of its own makes the child the leader of a new process group,
  // which is what kill and the destructor signal; signals ignored or blocked
  // here (Python ignores SIGPIPE) are reset, as a fresh program expects; and
  // the child ends with this process (start_child.hpp).

  // The reaper is told the program's path and its whole argument vector.
  std::vector<std::string> reaper_arguments;
  if (reaper >= 0) {
    reaper_arguments = {command.program, command.program};
    reaper_arguments.insert(reaper_arguments.end(), command.arguments.begin(), command.arguments.end());
  }
  const std::string reaper_name = "tarnwick-reaper";
  std::vector<char*> argv = reaper >= 0 ? pointers_to(&reaper_name, reaper_arguments)
                                        : pointers_to(&command.program, command.arguments);
  std::vector<char*> envp = pointers_to(nullptr, command.environment);
  plan.program = reaper >= 0 ? kReaperPath : command.program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  const pid_t pid = start_child(plan);
  state->pid = pid;
  state->is_reaper = reaper >= 0;
  // The child is ours until reaped, so its pid cannot be reused meanwhile and
  // the pidfd names it. Without pidfds (old kernels) exits are polled. The
  // system call itself: glibc wraps it only from 2.36 on, and the wheel
  // serves glibc 2.35 (Ubuntu 22.04) too.
  state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (input) state->input = std::move(input->write_end);
  state->output = std::move(output.read_end);
  if (error) state->error = std::move(error->read_end);
  for (Descriptor* ours : {&state->input, &state->output, &state->error}) {
    if (ours->is_open()) ::fcntl(ours->get(), F_SETFL, ::fcntl(ours->get(), F_GETFL) | O_NONBLOCK);
  }
  ChildProcess child(std::move(state));
  if (start_report) {
    start_report->write_end.reset();
    // A program the reaper could not start fails here, as one posix_spawn
    // could not; destroying `child` ends the reaper.
    if (const int error = read_start_report(start_report->read_end); error != 0) throw SpawnError(error);
  }
  return child;
}

}  // namespace tarnwick::process
