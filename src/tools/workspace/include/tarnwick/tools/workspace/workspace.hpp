// The tools that give an agent a workspace of its own in memory: a file store
// ("vfs") and a todo list ("planning"). Nothing touches the real file system
// and nothing is saved: the state lives in the tool object and ends with its
// last holder.
//
//   auto files = std::make_shared<VirtualFilesystemTool>(/*max_total_bytes=*/0);
//   files->run(Json{{"action", "write"}, {"path", "notes.md"}, {"content", "x"}});
//   std::map<std::string, std::string> now = files->snapshot();
//
// Thread safety: each tool keeps its state behind one lock, held for the
// whole of a call (check, change and result), so calls from the parallel
// tool calls of one reply, from concurrent runs of every agent that holds
// the tool, and from Python apply one at a time. The lock is never held while
// waiting for anything else. Every failure of a call is
// core::Error::invalid_input, with a text naming the tool first, and leaves
// the state as it was.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/tool.hpp"

namespace tarnwick::tools::workspace {

// ---- virtual filesystem ------------------------------------------------------

// The stored form of a path a model gave: trimmed of white space, backslashes
// made slashes, leading slashes cut to one (a name with a leading slash and
// the same name without are two files). Throws invalid input "vfs: empty
// path" and "vfs: `..` not allowed" (any two dots in a row, also inside a name).
std::string normalize_vfs_path(std::string_view path);

// The tool "vfs": actions read, write, append, list, delete and exists over a
// map of path to content ordered by path. `max_total_bytes` caps the sum of
// the contents' byte lengths (0: no limit; paths do not count).
class VirtualFilesystemTool final : public core::Tool {
 public:
  explicit VirtualFilesystemTool(std::uint64_t max_total_bytes = 0) : max_total_bytes_(max_total_bytes) {}

  core::ToolSchema schema() const override;

  // Copies of every file, by path.
  std::map<std::string, std::string> snapshot() const;
  // Replaces every file with `files` (a snapshot: a pickle's content).
  // Throws invalid input, storing nothing, for what the tool's writes could
  // not have stored: "vfs: {path} is not a path the tool stores" (a path
  // normalize_vfs_path refuses or changes) and "vfs: total size cap exceeded
  // ({max} bytes max)".
  void restore(std::map<std::string, std::string> files);
  // The sum of the contents' byte lengths.
  std::uint64_t total_bytes() const;
  // The number of files.
  std::size_t file_count() const;

 private:
  core::Json do_run(core::Json arguments) override;

  const std::uint64_t max_total_bytes_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> files_;  // guarded by mutex_
  std::uint64_t total_bytes_ = 0;                          // guarded by mutex_: the sum over files_
};

// ---- planning list -----------------------------------------------------------

// Enumerators are written into results by name; the order is the summary's.
enum class TodoStatus : std::uint8_t { kPending, kInProgress, kDone, kCancelled };

// "pending"; "in_progress", "in-progress", "doing"; "done", "complete",
// "completed"; "cancelled", "canceled": exact, case-sensitive, untrimmed.
std::optional<TodoStatus> parse_todo_status(std::string_view text) noexcept;
// "pending", "in_progress", "done" or "cancelled".
std::string_view todo_status_name(TodoStatus status) noexcept;

struct TodoItem {
  std::uint32_t id = 0;  // from 1, never reused within one tool
  std::string content;   // as the model sent it; never blank
  TodoStatus status = TodoStatus::kPending;
  std::uint64_t created_at_ms = 0;  // wall clock, milliseconds since the Unix epoch
  std::uint64_t updated_at_ms = 0;

  // {"content", "created_at_ms", "id", "status", "updated_at_ms"}.
  core::Json to_json() const;
};

// Milliseconds since the Unix epoch by the wall clock, 0 before it.
std::uint64_t now_ms() noexcept;

// The tool "planning": actions add, list, set_status, update and clear over
// one todo list. Every successful call returns the whole list and a count
// per status.
class PlanningTool final : public core::Tool {
 public:
  PlanningTool() = default;

  core::ToolSchema schema() const override;

  // A copy of the items, in the order they were added.
  std::vector<TodoItem> snapshot() const;
  // Removes every item and returns how many there were; ids go on rising.
  std::size_t clear();

  // The items and the last id given out (a pickle's content), and putting
  // them in place of what the list holds.
  struct Saved {
    std::vector<TodoItem> items;
    std::uint32_t last_id = 0;
  };
  Saved save() const;
  void restore(Saved saved);

 private:
  core::Json do_run(core::Json arguments) override;

  mutable std::mutex mutex_;
  std::vector<TodoItem> items_;  // guarded by mutex_
  std::uint32_t last_id_ = 0;    // guarded by mutex_: the last id given out
};

}  // namespace tarnwick::tools::workspace
