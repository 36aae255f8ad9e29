/*
 * Checks which files a ConfinedRoot lists and opens when the tree holds links that leave it. SetUp
 * builds a fresh tree with a neighbouring directory outside the root, and the tests then ask for
 * the same paths with links refused and with links followed. The whole suite runs twice, with the
 * bool parameter choosing the way paths are resolved, so both ways must give the same results.
 */
#include "confined_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::loaders::files {
namespace {

namespace fs = std::filesystem;

// A tree with a file, a subdirectory, a FIFO and links that stay inside,
// leave by "..", leave by an absolute path, loop back, and lead nowhere.
class ConfinedWalk : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The switch outlives the test object, so TearDown sets it back to false for whatever runs
    // next in this process.
    TEST_use_resolution_without_openat2(GetParam());
    // The process id and the suffix keep parallel runs and the two parameter values in separate
    // directories.
    base_ = fs::temp_directory_path() / ("confined_walk_" + std::to_string(getpid()) + (GetParam() ? "_b" : "_a"));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    write(base_ / "outside" / "secret.txt", "secret");
    write(root_ / "a.txt", "a");
    write(root_ / "sub" / "b.txt", "b");
    // A plain blocking open of a FIFO for reading waits for a writer, and none exists here, so a
    // walk or open that did not screen it out could hang the test.
    mkfifo((root_ / "pipe.txt").c_str(), 0600);
    fs::create_symlink("a.txt", root_ / "inside.txt");
    fs::create_symlink(root_ / "a.txt", root_ / "absolute_inside.txt");
    // A relative target is resolved from the directory of the link, so this one climbs out of root
    // into its neighbour.
    fs::create_symlink("../outside/secret.txt", root_ / "dotdot.txt");
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "absolute_outside.txt");
    fs::create_symlink("../outside", root_ / "outside_dir");
    // Resolves to root itself, so a walk that follows links could descend through
    // sub/loop/sub/loop without end.
    fs::create_symlink("..", root_ / "sub" / "loop");
    fs::create_symlink("nothing.txt", root_ / "broken.txt");
  }
  void TearDown() override {
    TEST_use_resolution_without_openat2(false);
    fs::remove_all(base_);
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // Directory order is unspecified, so lists are sorted before they are compared.
  static std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path base_, root_;
};

TEST_P(ConfinedWalk, WithoutLinksOnlyRegularFiles) {
  const ConfinedRoot root(root_.string());
  EXPECT_EQ(sorted(root.regular_files(false)), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(root.open("a.txt", false).read_all(), "a");
  EXPECT_THROW(root.open("inside.txt", false), FileError);
  EXPECT_THROW(root.open("../outside/secret.txt", false), FileError);
  EXPECT_THROW(root.open("pipe.txt", false), FileError);
}

TEST_P(ConfinedWalk, LinksAreFollowedOnlyBeneathTheRoot) {
  const ConfinedRoot root(root_.string());
  const std::vector<std::string> files = root.regular_files(true);
  for (const char* escape : {"dotdot.txt", "absolute_outside.txt", "outside_dir/secret.txt", "broken.txt"}) {
    EXPECT_EQ(std::count(files.begin(), files.end(), std::string(escape)), 0) << escape;
  }
  for (const char* kept : {"a.txt", "sub/b.txt", "inside.txt", "absolute_inside.txt"}) {
    // Exactly one: the loop link must not make a path appear twice under the same name.
    EXPECT_EQ(std::count(files.begin(), files.end(), std::string(kept)), 1) << kept;
  }
  // An absolute target is accepted when it lands beneath the root; absolute_outside.txt below
  // differs just in where it lands.
  EXPECT_EQ(root.open("absolute_inside.txt", true).read_all(), "a");
  EXPECT_THROW(root.open("dotdot.txt", true), FileError);
  EXPECT_THROW(root.open("absolute_outside.txt", true), FileError);
  EXPECT_THROW(root.open("outside_dir/secret.txt", true), FileError);
  EXPECT_THROW(root.open("../outside/secret.txt", true), FileError);
}

INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedWalk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithoutOpenat2") : std::string("WithOpenat2");
                         });

}  // namespace
}  // namespace tarnwick::loaders::files
