// The workspace tools on arbitrary argument JSON, and the plan fallback on
// arbitrary model text: no crash, leak or hang; a call either succeeds or
// fails with invalid input; stored paths never hold "..", a backslash or two
// leading slashes; the file store's byte count is the sum of its contents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick/agents/plan_execute.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/tools/workspace/workspace.hpp"

namespace {

void run_checked(tarnwick::core::Tool& tool, const tarnwick::core::Json& arguments) {
  try {
    tool.run(arguments);
  } catch (const tarnwick::core::Error& error) {
    if (error.kind() != tarnwick::core::ErrorKind::kInvalidInput) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& step : tarnwick::agents::plan_lines_fallback(text)) {
    if (step.empty()) std::abort();
  }
  tarnwick::core::Json arguments;
  try {
    arguments = tarnwick::core::parse_json(text);
  } catch (const tarnwick::core::JsonError&) {
    return 0;
  }
  tarnwick::tools::workspace::VirtualFilesystemTool files(64);
  tarnwick::tools::workspace::PlanningTool todos;
  // Twice: the second call meets the state the first one left.
  for (int round = 0; round < 2; ++round) {
    run_checked(files, arguments);
    run_checked(todos, arguments);
  }
  std::uint64_t total = 0;
  for (const auto& [path, content] : files.snapshot()) {
    if (path.find("..") != std::string::npos || path.find('\\') != std::string::npos || path.starts_with("//")) {
      std::abort();
    }
    total += content.size();
  }
  if (total != files.total_bytes() || total > 64) std::abort();
  return 0;
}
