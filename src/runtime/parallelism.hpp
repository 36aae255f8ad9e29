// Reading the available parallelism: the CPU affinity set and the control
// group's CPU quota. Private to the runtime; the pieces are separate so the
// tests can feed them a fake control-group tree.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::runtime::detail {

// The number of processors in the calling thread's affinity set.
std::optional<std::size_t> affinity_processor_count();

// The CPU limit that the control groups impose, as a whole number of
// processors (at least 1), or nullopt when there is no quota. `self_cgroup`
// is the text of /proc/self/cgroup; `mount_root` is where the control-group
// file systems are mounted (/sys/fs/cgroup). Version 2 ("0::/path") reads
// cpu.max along the path up to the root; version 1 reads cpu.cfs_quota_us and
// cpu.cfs_period_us of the cpu controller's group. The smallest limit wins.
std::optional<std::size_t> cgroup_cpu_limit(std::string_view self_cgroup, const std::filesystem::path& mount_root);

}  // namespace tarnwick::runtime::detail
