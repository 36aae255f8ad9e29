// The tools that start programs for a model: "shell" runs one allow-listed
// program with an argument vector (no shell, no expansion), "python_repl" a
// Python snippet in a fresh interpreter. Both run the child in a fixed
// working directory under a hard timeout, with standard input at end of file,
// and return its exit code, its two output streams (each capped) and the time
// it took.
//
// What a child can reach is limited by the process kit (process/child_process.hpp):
// programs are resolved to absolute paths when the tool is built, the
// environment is cleared but for an allow-list of names, no descriptor of
// ours is inherited, and the child's whole process group is killed when it
// exits, times out or its call is dropped. Neither tool confines what an
// allowed program or a snippet does with the file system or the network.
//
// Thread safety: immutable after construction; run may be called from any
// number of threads at once (each call has its own child).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/tool.hpp"

namespace tarnwick::tools::shell {

// The environment variables a child receives from ours, when we have them.
inline constexpr const char* kDefaultAllowedEnv[] = {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"};

class ShellTool final : public core::Tool {
 public:
  // Throws core::Error (Other) when `working_dir` cannot be examined or is
  // no directory. Each allowed name is resolved now against our PATH (a name
  // with a "/" against `working_dir`); one that resolves to nothing fails
  // when it is called, as a program that cannot be started.
  ShellTool(std::string working_dir, const std::vector<std::string>& allowed_commands, std::chrono::seconds timeout,
            std::size_t max_output_bytes);

  core::ToolSchema schema() const override;
  // The number of distinct allowed programs.
  std::size_t allowlist_size() const noexcept { return allowlist_.size(); }

  // A stream as the model reads it: lossy UTF-8, with a notice when `dropped`
  // bytes were cut after the `cap` kept ones.
  static std::string truncate_output(std::string_view kept, std::uint64_t dropped, std::size_t cap);

 private:
  core::Json do_run(core::Json arguments) override;

  std::string working_dir_;
  std::map<std::string, std::optional<std::string>> allowlist_;  // name -> resolved path, if any
  std::chrono::seconds timeout_;
  std::size_t max_output_bytes_;
};

struct PythonReplConfig {
  std::string python = "python3";        // a bare name (found on our PATH now) or a path
  std::string working_dir;               // must name an existing directory
  std::chrono::seconds timeout{30};      // the limit of a call, and the cap of its override
  std::vector<std::string> allowed_env{std::begin(kDefaultAllowedEnv), std::end(kDefaultAllowedEnv)};
  std::size_t max_output_bytes = 65536;  // per stream
};

class PythonReplTool final : public core::Tool {
 public:
  // Throws core::Error (Other) when the working directory cannot be examined
  // or is no directory.
  explicit PythonReplTool(PythonReplConfig config);

  // Lets the variables `names` pass from our environment to the child too.
  // REQUIRES: not called once the tool is shared.
  void with_extra_env(const std::vector<std::string>& names);

  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;

  PythonReplConfig config_;
  std::optional<std::string> python_path_;  // resolved once; none: calls fail to start
};

}  // namespace tarnwick::tools::shell
