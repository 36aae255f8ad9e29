/*
 * Stores text files in an ordered map in memory and serves them through JSON actions. A path
 * passes through normalize_vfs_path before it is used as a key, so every action that names a file
 * finds it under the same spelling. Write, append, delete and restore keep total_bytes_ in step
 * with the map, which lets the cap be checked without a walk over the files. Refusals are thrown
 * before the map or the total changes.
 */
#include "tarnwick/tools/workspace/workspace.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

#include "arguments.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::tools::workspace {

namespace {

using core::Json;
using internal::refuse;
using internal::string_member;

constexpr std::string_view kDescription =
    "Sandboxed in-memory virtual filesystem. action='read' returns the file contents (`path`), 'write' overwrites a "
    "file (`path`+`content`), 'append' concatenates to an existing or new file, 'list' returns paths under an "
    "optional `prefix`, 'delete' removes a file, 'exists' checks presence. Paths use forward slashes; `..` is "
    "rejected.";

// The normalised `path` of an action, which names itself in the refusal.
std::string path_of(const Json& arguments, std::string_view action) {
  const std::string* path = string_member(arguments, "path");
  if (path == nullptr) refuse(fmt::format("vfs({}): missing `path`", action));
  return normalize_vfs_path(*path);
}

}  // namespace

std::string normalize_vfs_path(std::string_view path) {
  std::string normal(text::trim(path));
  if (normal.empty()) refuse("vfs: empty path");
  // Has to come before the slashes are counted, so that leading backslashes are cut too: two
  // backslashes and "a" become "//a" and then "/a".
  std::replace(normal.begin(), normal.end(), '\\', '/');
  const std::size_t first_kept = normal.find_first_not_of('/');
  // Runs of leading slashes shrink to one; a lone leading slash stays.
  const std::size_t leading = first_kept == std::string::npos ? normal.size() : first_kept;
  // Erases all but the last leading slash: for "///a/b" leading is 3, two characters go and "/a/b"
  // remains. A path of nothing but slashes ends as "/", which is a valid key. Repeated slashes
  // further in are kept.
  if (leading > 1) normal.erase(0, leading - 1);
  if (normal.find("..") != std::string::npos) refuse("vfs: `..` not allowed");
  return normal;
}

core::ToolSchema VirtualFilesystemTool::schema() const {
  Json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"action", {{"type", "string"}, {"enum", {"read", "write", "append", "list", "delete", "exists"}}}},
           {"path", {{"type", "string"}, {"description", "Forward-slash path (read/write/append/delete/exists)."}}},
           {"content", {{"type", "string"}, {"description", "File content (write/append)."}}},
           {"prefix", {{"type", "string"}, {"description", "Path prefix filter for action=list."}}},
       }},
      {"required", {"action"}},
  };
  return core::ToolSchema{"vfs", std::string(kDescription), std::move(parameters)};
}

Json VirtualFilesystemTool::do_run(Json arguments) {
  const std::string* action = &internal::action_of(arguments, "vfs");
  const std::lock_guard lock(mutex_);

  if (*action == "read") {
    std::string path = path_of(arguments, "read");
    const auto found = files_.find(path);
    if (found == files_.end()) refuse(fmt::format("vfs: file not found: {}", path));
    // A file's size is its length in bytes.
    return Json{{"content", found->second}, {"path", std::move(path)}, {"size", found->second.size()}};
  }
  if (*action == "write" || *action == "append") {
    // Both actions share one wording for what they miss.
    std::string path = path_of(arguments, "write");
    const std::string* content = string_member(arguments, "content");
    if (content == nullptr) refuse("vfs(write): missing `content`");
    const auto found = files_.find(path);
    const std::uint64_t old_size = found == files_.end() ? 0 : found->second.size();
    // The size of the file after the call, not of the text added; it is also what the result
    // reports as `bytes`. Appending to a file that does not exist counts from 0 and so acts as a
    // write.
    const std::uint64_t new_size = (*action == "append" ? old_size : 0) + content->size();
    // The old size is taken off first, which cannot go below zero because the total includes it.
    // With a cap of 100, a total of 90 and a file of 30, writing 35 bytes gives 95 and passes,
    // while appending 35 gives 125 and is refused. Landing exactly on the cap is allowed.
    if (max_total_bytes_ != 0 && total_bytes_ - old_size + new_size > max_total_bytes_) {
      refuse(fmt::format("vfs: total size cap exceeded ({} bytes max)", max_total_bytes_));
    }
    // The new entry is created only after the cap check, so a refused write leaves no empty file
    // behind.
    std::string& stored = found == files_.end() ? files_[path] : found->second;
    if (*action == "append") {
      stored += *content;
    } else {
      stored = *content;
    }
    total_bytes_ = total_bytes_ - old_size + new_size;
    return Json{{"action", *action}, {"bytes", new_size}, {"path", std::move(path)}};
  }
  if (*action == "list") {
    const std::string* given_prefix = string_member(arguments, "prefix");
    // Used as given: a prefix is a filter, not a path to store.
    const std::string_view prefix = given_prefix == nullptr ? std::string_view() : std::string_view(*given_prefix);
    Json paths = Json::array();
    // Paths that share a prefix stand next to each other in the ordered map, so the walk starts at
    // the first candidate and stops at the first mismatch. With "a", "src/x", "src/y" and "t", the
    // prefix "src/" visits "src/x" and "src/y" and ends at "t". An empty prefix lists every file.
    for (auto entry = files_.lower_bound(prefix); entry != files_.end() && entry->first.starts_with(prefix); ++entry) {
      paths.push_back(entry->first);
    }
    // Taken before paths is moved into the result.
    const std::size_t count = paths.size();
    return Json{{"count", count}, {"paths", std::move(paths)}};
  }
  if (*action == "delete") {
    std::string path = path_of(arguments, "delete");
    const auto found = files_.find(path);
    // Deleting a file that is not there is no error; the result just says false.
    const bool deleted = found != files_.end();
    if (deleted) {
      // The size must be read before the erase, which invalidates the iterator.
      total_bytes_ -= found->second.size();
      files_.erase(found);
    }
    return Json{{"deleted", deleted}, {"path", std::move(path)}};
  }
  if (*action == "exists") {
    std::string path = path_of(arguments, "exists");
    const bool exists = files_.find(path) != files_.end();
    return Json{{"exists", exists}, {"path", std::move(path)}};
  }
  // No return is needed after this, since refuse always throws.
  refuse(fmt::format("vfs: unknown action `{}`", *action));
}

std::map<std::string, std::string> VirtualFilesystemTool::snapshot() const {
  const std::lock_guard lock(mutex_);
  // The copy uses the plain comparator of the public type, so it is built entry by entry from the
  // range.
  return std::map<std::string, std::string>(files_.begin(), files_.end());
}

void VirtualFilesystemTool::restore(std::map<std::string, std::string> files) {
  std::uint64_t total = 0;
  for (const auto& [path, content] : files) {
    // Only what the tool's own writes could have stored: a path in the form
    // they store it, within the cap.
    if (normalize_vfs_path(path) != path) refuse(fmt::format("vfs: {} is not a path the tool stores", path));
    total += content.size();
  }
  if (max_total_bytes_ != 0 && total > max_total_bytes_) {
    refuse(fmt::format("vfs: total size cap exceeded ({} bytes max)", max_total_bytes_));
  }
  // The checks above touch only the argument, so the lock is needed just for the replacement, and
  // a refused restore leaves the old files in place.
  const std::lock_guard lock(mutex_);
  // Moving saves copying the contents; the keys are const inside a map and are copied all the
  // same.
  files_ = std::map<std::string, std::string, std::less<>>(std::make_move_iterator(files.begin()),
                                                           std::make_move_iterator(files.end()));
  total_bytes_ = total;
}

std::uint64_t VirtualFilesystemTool::total_bytes() const {
  const std::lock_guard lock(mutex_);
  return total_bytes_;
}

std::size_t VirtualFilesystemTool::file_count() const {
  const std::lock_guard lock(mutex_);
  return files_.size();
}

}  // namespace tarnwick::tools::workspace
