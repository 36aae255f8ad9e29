/*
 * Derives processor limits from control-group files and compares the machine's available
 * parallelism with its affinity set. The cgroup tests build a small tree under a temporary root,
 * then pass cgroup_cpu_limit the text of a process's group membership together with that root. The
 * result is a whole number of processors, or nullopt where no quota applies.
 */
#include "parallelism.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::runtime {
namespace {

// A fake control-group mount in a temporary directory.
class FakeCgroups : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tarnwick-cgroups-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The seed can repeat between runs, so leftovers of an earlier run under the same name are
    // cleared first.
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // code under test reads it.
    std::ofstream(path) << text;
  }
  std::filesystem::path root_;
};

// The parent allows 250000/100000 = 2.5 processors and the leaf 4, so the parent's limit wins and
// is rounded down to 2. "max" at the root sets no limit, hence nullopt for the root group itself.
TEST_F(FakeCgroups, VersionTwoQuotaIsTheSmallestAlongThePath) {
  write("cpu.max", "max 100000\n");
  write("app/cpu.max", "250000 100000\n");
  write("app/worker/cpu.max", "400000 100000\n");
  EXPECT_EQ(detail::cgroup_cpu_limit("0::/app/worker\n", root_), 2u);
  EXPECT_EQ(detail::cgroup_cpu_limit("0::/\n", root_), std::nullopt);
}

// 0.5 is raised to 1, while 3.5 becomes 3.
TEST_F(FakeCgroups, VersionTwoFractionalQuotaRoundsDownButNotToZero) {
  write("slice/cpu.max", "50000 100000\n");
  EXPECT_EQ(detail::cgroup_cpu_limit("0::/slice\n", root_), 1u);
  write("wide/cpu.max", "350000 100000\n");
  EXPECT_EQ(detail::cgroup_cpu_limit("0::/wide\n", root_), 3u);
}

TEST_F(FakeCgroups, VersionOneReadsTheCpuController) {
  write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n");
  write("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  // The memory line comes first with the same path; the quota must come from the line that lists
  // cpu, whose controller list also names the directory.
  const std::string self = "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n";
  EXPECT_EQ(detail::cgroup_cpu_limit(self, root_), 3u);
  // A quota of -1 means unlimited in version one, even with a valid period beside it.
  write("cpu,cpuacct/unlimited/cpu.cfs_quota_us", "-1\n");
  write("cpu,cpuacct/unlimited/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(detail::cgroup_cpu_limit("4:cpu,cpuacct:/unlimited\n", root_), std::nullopt);
}

// Covers a quota that is no number, a group without files, a line without colons and empty text.
TEST_F(FakeCgroups, MissingOrMalformedFilesMeanNoQuota) {
  write("bad/cpu.max", "lots 100000\n");
  EXPECT_EQ(detail::cgroup_cpu_limit("0::/bad\n", root_), std::nullopt);
  EXPECT_EQ(detail::cgroup_cpu_limit("0::/absent\n", root_), std::nullopt);
  EXPECT_EQ(detail::cgroup_cpu_limit("garbage", root_), std::nullopt);
  EXPECT_EQ(detail::cgroup_cpu_limit("", root_), std::nullopt);
}

TEST(AvailableParallelism, IsAtMostTheAffinitySet) {
  const auto affinity = detail::affinity_processor_count();
  // Stops the test before an empty optional would be dereferenced below.
  ASSERT_TRUE(affinity);
  const auto available = available_parallelism();
  ASSERT_TRUE(available);
  EXPECT_GE(*available, 1u);
  EXPECT_LE(*available, *affinity);
}

}  // namespace
}  // namespace tarnwick::runtime
