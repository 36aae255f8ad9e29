// The "shell" tool: one allow-listed program, its arguments verbatim.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "child_run.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tools/shell/shell_tools.hpp"

namespace tarnwick::tools::shell {

namespace {

using core::Json;

}  // namespace

// The body must use `working_dir_`, because the parameter was moved from in the initializer list.
ShellTool::ShellTool(std::string working_dir, const std::vector<std::string>& allowed_commands,
                     std::chrono::seconds timeout, std::size_t max_output_bytes)
    : working_dir_(std::move(working_dir)), timeout_(timeout), max_output_bytes_(max_output_bytes) {
  check_working_dir("ShellTool", working_dir_);
  // Resolved now, once: a later change of PATH, or a program dropped into
  // the working directory, cannot change what an allowed name starts.
  for (const std::string& name : allowed_commands) {
    // A repeated name is looked up once and counts once in allowlist_size(). A name that resolves
    // to nothing is still stored, with nullopt, so that calling it fails at the start and not as a
    // name off the list.
    if (!allowlist_.contains(name)) allowlist_.emplace(name, resolve_program(name, working_dir_));
  }
}

// Names the programs in the map's sorted order, whatever order they were given in: "ls", "cat"
// reads "cat, ls". Names that did not resolve are listed too.
core::ToolSchema ShellTool::schema() const {
  std::string names;
  for (const auto& [name, path] : allowlist_) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  if (names.empty()) names = "(none)";
  return core::ToolSchema{
      "shell",
      fmt::format("Execute a command from a fixed allowlist. Args are passed verbatim \u2014 no shell expansion, no "
                  "globbing, no piping. Allowed commands: {}.",
                  names),
      Json{{"type", "object"},
           {"properties",
            {{"command", {{"type", "string"}, {"description", "Program name (must match the allowlist)."}}},
             {"args",
              {{"type", "array"},
               {"items", {{"type", "string"}}},
               {"description", "Argument vector. Empty array = no args."}}}}},
           {"required", Json::array({"command"})}}};
}

// `dropped` alone decides on the notice: output of exactly `cap` bytes gets none, and 25 bytes
// under a cap of 10 report 15 truncated. The conversion is lossy because the cut may fall inside a
// UTF-8 sequence.
std::string ShellTool::truncate_output(std::string_view kept, std::uint64_t dropped, std::size_t cap) {
  std::string text = text::to_utf8_lossy(kept);
  if (dropped > 0) {
    text += fmt::format("\n... [truncated {} bytes; raised cap = {} \u2192 use a more targeted command]", dropped, cap);
  }
  return text;
}

Json ShellTool::do_run(Json arguments) {
  // Arguments that are no object yield end(), so the test below covers a wrong shape, a missing
  // key and a value that is no string. It must compare with end() before it dereferences. Past it,
  // `arguments` is known to be an object.
  const auto command = arguments.is_object() ? arguments.find("command") : arguments.end();
  if (command == arguments.end() || !command->is_string()) throw core::Error::invalid_input("shell: missing `command`");
  const std::string name = command->get<std::string>();
  // The whole string must match, case included: with "ls" allowed, "/bin/ls" is refused even if it
  // is the same file.
  const auto allowed = allowlist_.find(name);
  if (allowed == allowlist_.end()) {
    throw core::Error::invalid_input(
        fmt::format("shell: '{}' is not in the allowlist ({} entries)", name, allowlist_.size()));
  }
  process::Command child;
  // `args` is optional; when it is absent or no array, the program starts without arguments. Each
  // string becomes one argument, so "a b" stays a single one and "*.txt" reaches the program as
  // written.
  if (const auto args = arguments.find("args"); args != arguments.end() && args->is_array()) {
    for (const Json& argument : *args) {
      if (argument.is_string()) child.arguments.push_back(argument.get<std::string>());
    }
  }
  // A name found nowhere starts nothing: the start fails as for a missing
  // program, naming the command.
  child.program = allowed->second.value_or(std::string());
  child.working_dir = working_dir_;
  // A fixed list, with no way to extend it per tool, unlike the Python tool's. The values are read
  // at each call.
  child.environment = process::environment_subset({std::begin(kDefaultAllowedEnv), std::end(kDefaultAllowedEnv)});
  // What the program starts ends with its call, even in a session of its own.
  child.contains_descendants = true;
  // Passes the name from the call and not the resolved path, so a failure to start speaks of the
  // command as the caller wrote it.
  std::optional<ChildRun> run = run_child(child, timeout_, max_output_bytes_, name);
  if (!run) throw core::Error::other(fmt::format("shell: '{}' timed out after {}", name, compact_duration(timeout_)));
  const process::Collected& collected = run->collected;
  // Reports the argument vector the child was given, which run_child took by const reference and
  // left intact. A nonzero exit code is a result here, not an error.
  return Json{{"args", child.arguments},
              {"command", name},
              {"elapsed_ms", run->elapsed_ms},
              {"exit_code", exit_code_json(collected.status)},
              {"stderr", truncate_output(collected.stderr_bytes, collected.stderr_dropped, max_output_bytes_)},
              {"stdout", truncate_output(collected.stdout_bytes, collected.stdout_dropped, max_output_bytes_)}};
}

}  // namespace tarnwick::tools::shell
