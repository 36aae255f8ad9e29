// The "python_repl" tool: a snippet run by a fresh interpreter, isolated
// mode, in a stripped environment.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "child_run.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/record.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/tools/shell/shell_tools.hpp"

namespace tarnwick::tools::shell {

namespace {

using core::Json;

// The arguments of one call. record_fields ties each JSON key to its member, which is how
// read_arguments fills the struct; `timeout_s` may be left out and is then nullopt.
struct ReplArgs {
  std::string code;
  std::optional<std::uint64_t> timeout_s;

  static constexpr std::string_view kRecordName = "ReplArgs";
  static constexpr auto record_fields() {
    return std::make_tuple(core::record_field("code", &ReplArgs::code),
                           core::record_field_or_default("timeout_s", &ReplArgs::timeout_s));
  }
};

// Makes a captured stream fit for JSON. The cap may cut a UTF-8 sequence in half, hence the lossy
// conversion. `cap` limits the raw bytes kept, not this text, which replacement characters and the
// notice can make longer. A stream of 70,000 bytes under a cap of 65,536 ends with "[truncated
// 4464 bytes; cap = 65536]".
std::string capped_text(std::string_view kept, std::uint64_t dropped, std::size_t cap) {
  std::string text = text::to_utf8_lossy(kept);
  if (dropped > 0) text += fmt::format("\n... [truncated {} bytes; cap = {}]", dropped, cap);
  return text;
}

}  // namespace

// The body reads `config_`, since `config` has been moved from. The directory is checked first
// because the lookup of a relative interpreter path builds on it.
PythonReplTool::PythonReplTool(PythonReplConfig config) : config_(std::move(config)) {
  check_working_dir("PythonReplTool", config_.working_dir);
  // Found once, on our search path: the child's may differ, and what runs
  // must not depend on it.
  python_path_ = resolve_program(config_.python, config_.working_dir);
}

// Appends each name not yet listed, so repeats within `names` are dropped too. The list is changed
// without a lock and read by each do_run, so a new name counts from the next call on.
void PythonReplTool::with_extra_env(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (std::find(config_.allowed_env.begin(), config_.allowed_env.end(), name) == config_.allowed_env.end()) {
      config_.allowed_env.push_back(name);
    }
  }
}

// Built from literals alone, so it is the same for each instance; the limits that apply to a call
// come from `config_` in do_run.
core::ToolSchema PythonReplTool::schema() const {
  return core::ToolSchema{
      "python_repl",
      "Execute a Python snippet in a sandboxed subprocess. Code is run with `python3 -c <code>` (no interactive REPL). "
      "Returns stdout, stderr, and exit code. Use for: math beyond Calculator, data wrangling, JSON / CSV transforms, "
      "regex extraction. Output is capped (~64 KiB per stream). Has a hard timeout. Does NOT have access to the parent "
      "process's environment variables (no leaked credentials). Side effects in the working directory ARE persisted "
      "across calls.",
      Json{{"type", "object"},
           {"properties",
            {{"code",
              {{"type", "string"},
               {"description", "Python source. Use `print(...)` to surface results \u2014 return values are not captured."}}},
             {"timeout_s",
              {{"type", "integer"},
               {"minimum", 1},
               {"description", "Per-call timeout override. May not exceed the configured cap."}}}}},
           {"required", Json::array({"code"})}}};
}

Json PythonReplTool::do_run(Json arguments) {
  const ReplArgs args = core::read_arguments<ReplArgs>(arguments, "python_repl args");
  if (args.code.empty()) throw core::Error::invalid_input("python_repl: code must be non-empty");
  std::chrono::seconds timeout = config_.timeout;
  // An override can only shorten the limit: with 30 s configured, 10 gives 10 s, while 45 leaves
  // the 30 s in place.
  if (args.timeout_s && *args.timeout_s <= static_cast<std::uint64_t>(config_.timeout.count())) {
    timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*args.timeout_s));
  }
  process::Command child;
  // An interpreter that was not found leaves the program empty. The failure to start then surfaces
  // from run_child, which names `config_.python`.
  child.program = python_path_.value_or(std::string());
  // The snippet is a single argument, so it needs no quoting. "-I" makes Python ignore PYTHON*
  // variables and the user's site directory and keeps the working directory off the module path,
  // so a json.py lying there cannot stand in for the standard module.
  child.arguments = {"-I", "-c", std::move(args.code)};
  child.working_dir = config_.working_dir;
  // Taken anew on each call, unlike the interpreter's path, which was fixed at construction.
  child.environment = process::environment_subset(config_.allowed_env);
  // What the program starts ends with its call, even in a session of its own.
  child.contains_descendants = true;
  std::optional<ChildRun> run = run_child(child, timeout, config_.max_output_bytes, config_.python);
  // Shows the limit that applied, override included. Output gathered before a timeout is not
  // returned, whereas a snippet that exits with a nonzero code is an ordinary result.
  if (!run) throw core::Error::other(fmt::format("python_repl: timed out after {}", compact_duration(timeout)));
  const process::Collected& collected = run->collected;
  return Json{{"elapsed_ms", run->elapsed_ms},
              {"exit_code", exit_code_json(collected.status)},
              {"stderr", capped_text(collected.stderr_bytes, collected.stderr_dropped, config_.max_output_bytes)},
              {"stdout", capped_text(collected.stdout_bytes, collected.stdout_dropped, config_.max_output_bytes)}};
}

}  // namespace tarnwick::tools::shell
