// The lexical resolution of requested paths, and the file tools where the
// kernel offers no openat2 (the walk that follows no link).
#include "tarnwick/tools/files/file_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "beneath.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::tools::files {
namespace {

namespace fs = std::filesystem;

// Folds both outcomes into one string so that a single table can list them. They cannot be
// confused: a resolved path starts with "/", an error text with its kind.
std::string resolved_or_error(std::string_view root, std::string_view requested) {
  try {
    return resolve_sandbox_path(root, requested);
  } catch (const core::Error& error) {
    return error.what();
  }
}

TEST(ResolveSandboxPath, ResolvesOnTheTextAlone) {
  struct Case {
    std::string_view root;
    std::string_view requested;
    std::string_view expected;
  };
  // A leading slash means the root of the sandbox, not of the file system. Only the end point is
  // judged: "a/../../box/c" leaves /srv/box and comes back, so it is accepted. "/srv/box2/f"
  // begins with the characters of "/srv/box" but is refused, so the comparison has to respect
  // whole components. Climbing above "/" is an error too, even when the root is "/" itself.
  const Case cases[] = {
      {"/srv/box", "notes/a.txt", "/srv/box/notes/a.txt"},
      {"/srv/box", "a/./b//c/", "/srv/box/a/b/c"},
      {"/srv/box", "/etc/hosts", "/srv/box/etc/hosts"},
      {"/srv/box", "//etc/hosts", "/srv/box/etc/hosts"},
      {"/srv/box", "", "/srv/box"},
      {"/srv/box", ".", "/srv/box"},
      {"/srv/box", "/", "/srv/box"},
      {"/srv/box", "sub/..", "/srv/box"},
      {"/srv/box", "a/../../box/c", "/srv/box/c"},
      {"/srv/box", "../x", "other: path escapes sandbox: /srv/x not under /srv/box"},
      {"/srv/box", "../box2/f", "other: path escapes sandbox: /srv/box2/f not under /srv/box"},
      {"/srv/box", "../../../..", "other: path escapes sandbox: /srv/box/../../../.. not under /srv/box"},
      {"/", "etc/hosts", "/etc/hosts"},
      {"/", "/..", "other: path escapes sandbox: /.. not under /"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(resolved_or_error(test.root, test.requested), test.expected) << test.requested;
  }
}

// Builds a sandbox "box" next to a directory "outside" on the real file system, with links that
// stay in and links that lead out, and runs the tools with the walk forced on.
class LinkRefusingWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directories.
    base_ = fs::path(::testing::TempDir()) / ("walk_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "box" / "notes");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "box" / "notes" / "a.txt") << "alpha";
    std::ofstream(base_ / "outside" / "secret") << "SECRET";
    // A relative target is resolved from the directory of the link, so this one names
    // box/notes/a.txt.
    fs::create_symlink("notes/a.txt", base_ / "box" / "inner");
    fs::create_symlink(base_ / "box" / "notes", base_ / "box" / "absolute_inner");
    fs::create_symlink("../outside/secret", base_ / "box" / "out");
    fs::create_symlink(base_ / "outside", base_ / "box" / "out_dir");
    TEST_force_link_refusing_walk(true);
  }
  void TearDown() override {
    // The switch outlives the fixture object, so it is turned off here, or later tests in the
    // process would run with the walk as well.
    TEST_force_link_refusing_walk(false);
    fs::remove_all(base_);
  }

  // Returns the content or the error text, so one comparison covers success and refusal.
  std::string read(const std::string& path) {
    ReadFileTool tool(FsRoot::open((base_ / "box").string()), 1 << 20);
    try {
      return tool.run(core::Json{{"path", path}})["content"].get<std::string>();
    } catch (const core::Error& error) {
      return error.what();
    }
  }

  fs::path base_;
};

TEST_F(LinkRefusingWalk, FollowsLinksThatStayInsideAndRefusesTheOthers) {
  // The error messages name resolved paths, and the temporary directory may itself lie behind a
  // link, so the expected texts are built from canonical paths.
  const std::string root = fs::canonical(base_ / "box").string();
  const std::string outside = fs::canonical(base_ / "outside").string();
  EXPECT_EQ(read("notes/a.txt"), "alpha");
  EXPECT_EQ(read("inner"), "alpha");
  EXPECT_EQ(read("absolute_inner/a.txt"), "alpha");
  EXPECT_EQ(read("out"), "other: path escapes sandbox: " + outside + "/secret not under " + root);
  EXPECT_EQ(read("out_dir/secret"), "other: path escapes sandbox: " + outside + "/secret not under " + root);

  WriteFileTool writer(FsRoot::open(root));
  // The parent directories new/dir do not exist yet, so the write has to create them.
  EXPECT_EQ(writer.run(core::Json{{"path", "new/dir/b.txt"}, {"content", "beta"}})["overwritten"], false);
  EXPECT_EQ(read("new/dir/b.txt"), "beta");
  EXPECT_THROW(writer.run(core::Json{{"path", "out_dir/planted"}, {"content", "x"}}), core::Error);
  // The exception alone does not show that nothing was written through the link before the
  // refusal.
  EXPECT_FALSE(fs::exists(base_ / "outside" / "planted"));
}

}  // namespace
}  // namespace tarnwick::tools::files
