// ShellTool and PythonReplTool: programs and Python snippets in child processes.
#include <fmt/format.h>

#include <utility>

#include "tarnwick/tools/shell/shell_tools.hpp"
#include "tools/extract.hpp"
#include "tools/local_tools.hpp"
#include "tools/tools.hpp"

namespace tarnwick::py::tools {

namespace {

namespace shell = tarnwick::tools::shell;

// Both classes validate or collect their Python arguments, build a native tool that starts child
// processes, and keep the shared handle to it for agents to use. Nothing is started from here:
// create only prepares the tool, and the programs run later when an agent calls it. ShellTool also
// keeps the size of its allow-list for repr, while PythonReplTool gets its extra environment names
// in a second step after construction. The two doc texts are what Python users read, so they must
// change together with the native behaviour they describe.
constexpr std::string_view kShellToolDoc =
    "Sandboxed shell with strict allowlist + working-dir + timeout.\n\n"
    "The model names one program and its arguments; the program is started directly in\n"
    "`working_dir`, its arguments passed verbatim: no shell expansion, no globbing, no piping,\n"
    "no redirection. The allow-list is mandatory: without a non-empty list of allowed programs\n"
    "nothing runs, and a program not on it is refused. Each allowed name is resolved to its\n"
    "absolute path on PATH when the tool is built.\n\n"
    "The program runs with standard input at end of file, in an environment cleared but for\n"
    "PATH, HOME, LANG, LC_ALL and TMPDIR; everything it starts, even in a session of its own,\n"
    "is killed when it exits, when `timeout_s` passes or when its call is dropped. Standard output and\n"
    "standard error are each capped at `max_output_bytes`. The allow-list limits which\n"
    "program starts, not what it does: it may read and write whatever this process may.\n\n"
    "    shell = ShellTool(\"/srv/work\", [\"ls\", \"git\"], timeout_s=10)";

// The defaults named in this text are set in the constructor signature below, where 64 KiB is
// written as 65536; change both together.
constexpr std::string_view kPythonReplToolDoc =
    "Runs Python snippets for the model in a child process, never in this interpreter.\n\n"
    "Every call starts a fresh `python -I -c <code>` in `working_dir` (mandatory), so nothing\n"
    "but files written there survives between calls. The child's environment is cleared but\n"
    "for PATH, HOME, LANG, LC_ALL and TMPDIR; `extra_env` lets further names through. Its\n"
    "standard input is closed (`input()` meets end of file). A call that runs past\n"
    "`timeout_s` is killed with everything it started; the model may ask for a shorter limit\n"
    "per call, never a longer one. Standard output and standard error are each capped at\n"
    "`max_output_bytes` (64 KiB by default).\n\n"
    "What it does not protect against: the snippet runs as the same user, so it can read any\n"
    "file this process can (credential files included) and reach the network; CPU and\n"
    "memory are bounded only by the timeout.\n\n"
    "    repl = PythonReplTool(\"/srv/scratch\", timeout_s=10, extra_env=[\"PYTHONPATH\"])";

}  // namespace

ShellTool ShellTool::create(std::string working_dir, std::vector<std::string> allowed_commands,
                            std::uint64_t timeout_s, std::uint64_t max_output_bytes) {
  // An empty list is refused before any native tool exists, so Python sees a ValueError at
  // construction and not a tool that turns down every program.
  if (allowed_commands.empty()) {
    throw PendingError(PyExc_ValueError,
                       "allowed_commands must be non-empty (no shell access without an explicit allowlist)");
  }
  auto tool = std::make_shared<shell::ShellTool>(std::move(working_dir), allowed_commands, seconds_of(timeout_s),
                                                  static_cast<std::size_t>(max_output_bytes));
  // Read into a local before the return, because the order in which function arguments are
  // evaluated is not fixed: with both in one call, tool could already be moved from, and so null,
  // when its size is asked. The number comes from the native tool, so repr reports the list the
  // tool really holds.
  const std::size_t allowlist_size = tool->allowlist_size();
  return ShellTool(std::move(tool), allowlist_size);
}

// Gives the count alone: a list of 2 reads as ShellTool(allowlist=2), with neither the program
// names nor the working directory.
std::string ShellTool::repr() const { return fmt::format("ShellTool(allowlist={})", allowlist_size_); }

const ClassDef& ShellTool::definition() {
  using Bind = Bind<ShellTool>;
  // Built once, on the first call. The signature lists the arguments in the order of create's
  // parameters, and it is the only place where the defaults of 30 seconds and 65536 bytes are set.
  static const ClassDef definition = Bind::class_def(kModule, "ShellTool", kShellToolDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&ShellTool::create>("(working_dir, allowed_commands, timeout_s=30, max_output_bytes=65536)",
          "(working_dir: str, allowed_commands: Sequence[str], timeout_s: int, max_output_bytes: int)"),
      Bind::repr<&ShellTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<ShellTool>>(),
      Bind::getter<&ShellTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

PythonReplTool PythonReplTool::create(std::string working_dir, std::string python, std::uint64_t timeout_s,
                                      std::uint64_t max_output_bytes,
                                      std::optional<std::vector<std::string>> extra_env) {
  shell::PythonReplConfig config;
  // Fields are set by name, so create's parameter order, working_dir before python, need not match
  // the struct.
  config.python = std::move(python);
  config.working_dir = std::move(working_dir);
  // seconds_of caps the count so that a later conversion to milliseconds cannot overflow. With a
  // 64-bit representation the cap is 9223372036854775 seconds, which times 1000 still fits; a
  // larger timeout_s becomes that value and does not turn negative in the cast.
  config.timeout = seconds_of(timeout_s);
  config.max_output_bytes = static_cast<std::size_t>(max_output_bytes);
  auto tool = std::make_shared<shell::PythonReplTool>(std::move(config));
  // Must come after the tool is built, since the names are given to the tool and not to its
  // config, and before the handle is moved away in the return. None skips the step and leaves the
  // tool's environment rules as constructed.
  if (extra_env) tool->with_extra_env(*extra_env);
  return PythonReplTool(std::move(tool));
}

const ClassDef& PythonReplTool::definition() {
  using Bind = Bind<PythonReplTool>;
  static const ClassDef definition = Bind::class_def(kModule, "PythonReplTool", kPythonReplToolDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&PythonReplTool::create>(
          "(working_dir, python=\"python3\", timeout_s=30, max_output_bytes=65536, extra_env=None)",
          "(working_dir: str, python: str, timeout_s: int, max_output_bytes: int, extra_env: Sequence[str] | None)"),
      Bind::repr<&PythonReplTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<PythonReplTool>>(),
      Bind::getter<&PythonReplTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

}  // namespace tarnwick::py::tools
