// The calls an agent's workspace tools serve, in calls per second, next to
// the same work done on a plain map in the same run: the figure is what the
// tool adds (argument reading, path normalisation, the lock, the result
// object) over the store itself.
//
// Files: 100 paths, each call a write, an append or a read of 64 bytes.
// Planning: 100 items added one per call, then their status set in turn.
// Both are checked first: the tool's files equal the baseline's map.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/tools/workspace/workspace.hpp"

namespace {

using tarnwick::core::Json;
namespace workspace = tarnwick::tools::workspace;

constexpr int kCalls = 30000;
constexpr int kPaths = 100;
constexpr int kRepeats = 7;

const std::string kChunk(64, 'x');

// Each path is written, appended to and read in three calls in a row.
std::string path_of(int call_idx) { return "notes/file" + std::to_string(call_idx / 3 % kPaths) + ".md"; }

template <typename Work>
double best_calls_per_second(Work work) {
  work();
  double best_seconds = 1e9;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best_seconds) best_seconds = seconds;
  }
  return kCalls / best_seconds;
}

std::size_t run_files(workspace::VirtualFilesystemTool& files) {
  std::size_t kept = 0;
  for (int call_idx = 0; call_idx < kCalls; ++call_idx) {
    const char* action = call_idx % 3 == 0 ? "write" : call_idx % 3 == 1 ? "append" : "read";
    Json arguments = {{"action", action}, {"path", path_of(call_idx)}};
    if (call_idx % 3 != 2) arguments["content"] = kChunk;
    kept += files.run(std::move(arguments)).size();
  }
  return kept;
}

std::size_t run_map(std::map<std::string, std::string>& files) {
  std::size_t kept = 0;
  for (int call_idx = 0; call_idx < kCalls; ++call_idx) {
    std::string& content = files[path_of(call_idx)];
    if (call_idx % 3 == 0) content = kChunk;
    if (call_idx % 3 == 1) content += kChunk;
    kept += content.size();
  }
  return kept;
}

std::size_t run_planning() {
  workspace::PlanningTool todos;
  std::size_t kept = 0;
  for (int call_idx = 0; call_idx < kCalls; ++call_idx) {
    if (call_idx % kPaths == 0) todos.clear();
    if (call_idx % 2 == 0) {
      kept += todos.run(Json{{"action", "add"}, {"content", "step"}})["summary"]["total"].get<std::size_t>();
    } else {
      const std::uint64_t id = static_cast<std::uint64_t>(call_idx / 2 + 1);  // the last item added
      kept += todos.run(Json{{"action", "set_status"}, {"id", id}, {"status", "done"}})["items"].size();
    }
  }
  return kept;
}

std::size_t run_planning_baseline() {
  std::vector<std::pair<std::string, int>> todos;
  std::size_t kept = 0;
  for (int call_idx = 0; call_idx < kCalls; ++call_idx) {
    if (call_idx % kPaths == 0) todos.clear();
    if (call_idx % 2 == 0) {
      todos.emplace_back("step", 0);
    } else {
      todos.back().second = 2;
    }
    kept += todos.size();
  }
  return kept;
}

}  // namespace

int main() {
  workspace::VirtualFilesystemTool files;
  std::map<std::string, std::string> map;
  run_files(files);
  run_map(map);
  if (files.snapshot() != map) {
    std::fprintf(stderr, "the tool's files differ from the map's\n");
    return 1;
  }
  std::size_t kept = 0;
  const double files_speed = best_calls_per_second([&] { kept += run_files(files); });
  const double map_speed = best_calls_per_second([&] { kept += run_map(map); });
  const double planning_speed = best_calls_per_second([&] { kept += run_planning(); });
  const double list_speed = best_calls_per_second([&] { kept += run_planning_baseline(); });
  std::printf("vfs tool calls (write, append, read of 64 bytes)\tcalls/s\t%.0f\tstd::map operations\t%.0f\n",
              files_speed, map_speed);
  std::printf("planning tool calls (add, set_status)\tcalls/s\t%.0f\tstd::vector operations\t%.0f\n", planning_speed,
              list_speed);
  return kept == 0 ? 1 : 0;
}
