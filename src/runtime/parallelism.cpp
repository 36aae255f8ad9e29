/*
 * Works out how many processors the process may use: the size of the affinity set, lowered by a
 * control-group CPU quota if that is smaller. The group's text is split into lines, each leading
 * to quota files under the mount root, and the smallest limit found is kept. Files that are
 * missing or do not parse add no limit rather than failing the whole reading.
 */
#include "parallelism.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::runtime {

namespace detail {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream stream(path);
  if (!stream) return std::nullopt;
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// The whole text must be a number once trailing blanks and newlines are cut: "100000\n" gives
// 100000, "-1" gives -1, while "max" or an overflowing value gives nullopt.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds down, but not below 1: 250000 over 100000 gives 2, 50000 over 100000 gives 1. A quota of
// -1, version 1's way of saying unlimited, gives nullopt.
std::optional<std::size_t> limit_of(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(quota / period));
}

// cpu.max holds "max <period>" or "<quota> <period>".
std::optional<std::size_t> limit_from_cpu_max(std::string_view text) {
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto quota = parse_integer(text.substr(0, blank));
  const auto period = parse_integer(text.substr(blank + 1));
  if (!quota || !period) return std::nullopt;  // "max": no quota
  return limit_of(*quota, *period);
}

void keep_smallest(std::optional<std::size_t>& limit, std::optional<std::size_t> candidate) {
  if (candidate && (!limit || *candidate < *limit)) limit = candidate;
}

// The group path relative to the mount root, without the leading slash.
std::filesystem::path relative_group(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The slashes had to go because joining an absolute path to the mount root would discard the
  // root. "/" becomes the empty path, the root group.
  return std::filesystem::path(std::string(path));
}

}  // namespace

std::optional<std::size_t> affinity_processor_count() {
  // Grow the set for machines with more processors than cpu_set_t holds.
  for (std::size_t processors = CPU_SETSIZE; processors <= (1u << 20); processors *= 2) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    CPU_ZERO_S(size, set);
    // Fails with EINVAL while the set is smaller than the kernel's own mask; the loop then tries
    // again with twice the size. Other errors give up.
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (count <= 0) return std::nullopt;
      return static_cast<std::size_t>(count);
    }
    CPU_FREE(set);
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> cgroup_cpu_limit(std::string_view self_cgroup, const std::filesystem::path& mount_root) {
  std::optional<std::size_t> limit;
  std::istringstream lines{std::string(self_cgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    // "<hierarchy id>:<controllers>:<path>"
    const auto first = line.find(':');
    // Only the first two colons separate fields, so a path may contain colons itself.
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      // Version 2: every ancestor's quota applies.
      std::filesystem::path group = relative_group(path);
      for (;;) {
        if (auto text = read_file(mount_root / group / "cpu.max")) keep_smallest(limit, limit_from_cpu_max(*text));
        // Tested after the read so that the mount root is read too: for "a/b" the loop reads a/b,
        // then a, then the root.
        if (group.empty()) break;
        group = group.parent_path();
      }
      continue;
    }
    std::vector<std::string_view> names;
    for (std::size_t start = 0; start <= controllers.size();) {
      const auto comma = std::min(controllers.find(',', start), controllers.size());
      names.push_back(controllers.substr(start, comma - start));
      start = comma + 1;
    }
    // Compares whole names, so "cpuset" or "cpuacct" alone is not taken for "cpu".
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    // Version 1: the cpu controller is mounted under its own name or the
    // joint "cpu,cpuacct".
    for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
      const std::filesystem::path group = mount_root / mount / relative_group(path);
      const auto quota = read_file(group / "cpu.cfs_quota_us");
      const auto period = read_file(group / "cpu.cfs_period_us");
      // Tries the next mount name unless both files were read; the first mount that has both
      // settles the line, even when its quota is unlimited.
      if (!quota || !period) continue;
      const auto quota_value = parse_integer(*quota);
      const auto period_value = parse_integer(*period);
      if (quota_value && period_value) keep_smallest(limit, limit_of(*quota_value, *period_value));
      break;
    }
  }
  return limit;
}

}  // namespace detail

std::optional<std::size_t> available_parallelism() {
  std::optional<std::size_t> count = detail::affinity_processor_count();
  // Without an affinity count there is no answer, even if a quota exists.
  if (!count) return std::nullopt;
  if (const auto self = [] {
        std::ifstream stream("/proc/self/cgroup");
        std::ostringstream text;
        if (stream) text << stream.rdbuf();
        return text.str();
      }();
      !self.empty()) {
    // A quota can only lower the count: with 8 processors, a limit of 2 gives 2 and a limit of 16
    // leaves 8.
    if (const auto limit = detail::cgroup_cpu_limit(self, "/sys/fs/cgroup"); limit && *limit < *count) count = limit;
  }
  return count;
}

}  // namespace tarnwick::runtime
