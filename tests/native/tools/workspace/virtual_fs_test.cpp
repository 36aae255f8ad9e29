/*
 * Exercises an in-memory file store through its JSON actions: write, append, read, list, delete
 * and exists. Replies are compared as whole JSON objects, and the store's own total_bytes() and
 * snapshot() confirm what was really kept. The tests pin down three rules that the actions share:
 * paths are normalised before use, sizes are counted in bytes, and a total size cap is checked
 * before anything is stored. The last test appends from several threads to show that no update
 * gets lost.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/tools/workspace/workspace.hpp"

namespace tarnwick::tools::workspace {
namespace {

using core::Json;

// The display text of the error a call throws, or "" when it succeeds.
std::string vfs_failure(core::Tool& tool, Json arguments) {
  // The argument failures and the cap refusals are both checked through this text, which starts
  // with "invalid input: " for them.
  try {
    tool.run(std::move(arguments));
  } catch (const core::Error& error) {
    return error.what();
  }
  return "";
}

// Sizes are bytes, not characters: "abc" is 3, and appending "d" plus a two-byte UTF-8 letter
// makes 6. The one-byte file `b` brings the total to 7, and overwriting it with nothing brings it
// back to 6.
TEST(VirtualFilesystem, WriteAppendReadCountBytes) {
  VirtualFilesystemTool files;
  EXPECT_EQ(files.run(Json{{"action", "write"}, {"path", "notes/a.md"}, {"content", "abc"}}),
            (Json{{"action", "write"}, {"bytes", 3}, {"path", "notes/a.md"}}));
  EXPECT_EQ(files.run(Json{{"action", "append"}, {"path", "notes/a.md"}, {"content", "d\xC3\xA9"}}),
            (Json{{"action", "append"}, {"bytes", 6}, {"path", "notes/a.md"}}));
  EXPECT_EQ(files.run(Json{{"action", "read"}, {"path", "notes/a.md"}}),
            (Json{{"content", "abcd\xC3\xA9"}, {"path", "notes/a.md"}, {"size", 6}}));
  // Appending to a missing file creates it.
  EXPECT_EQ(files.run(Json{{"action", "append"}, {"path", "b"}, {"content", "x"}})["bytes"], 1);
  EXPECT_EQ(files.total_bytes(), 7u);
  EXPECT_EQ(files.run(Json{{"action", "write"}, {"path", "b"}, {"content", ""}})["bytes"], 0);
  EXPECT_EQ(files.total_bytes(), 6u);
}

// Outer whitespace is trimmed, backslashes become slashes and a run of leading slashes shrinks to
// one, while a double slash further in stays. Two dots in a row are refused anywhere, even inside
// a name such as file..txt.
TEST(VirtualFilesystem, PathsAreNormalisedOrRefused) {
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"  dir\\sub\\f.txt ", "dir/sub/f.txt"}, {"///top", "/top"}, {"/one", "/one"}, {"one", "one"},
      {"a//b", "a//b"},
  };
  for (const auto& [given, expected] : stored) EXPECT_EQ(normalize_vfs_path(given), expected) << given;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "invalid input: vfs: empty path"},
      {" \t\n", "invalid input: vfs: empty path"},
      {"../etc/passwd", "invalid input: vfs: `..` not allowed"},
      {"a/..", "invalid input: vfs: `..` not allowed"},
      {"file..txt", "invalid input: vfs: `..` not allowed"},
      {"a\\..\\b", "invalid input: vfs: `..` not allowed"},
  };
  VirtualFilesystemTool files;
  for (const auto& [given, expected] : refused) {
    EXPECT_EQ(vfs_failure(files, Json{{"action", "write"}, {"path", given}, {"content", "x"}}), expected) << given;
  }
  // None of the refused writes may leave a file behind.
  EXPECT_TRUE(files.snapshot().empty());
}

// An append reports its missing arguments under the name vfs(write), so callers matching on the
// text must not expect vfs(append). Action names are case-sensitive, and a value of the wrong type
// counts as missing.
TEST(VirtualFilesystem, ArgumentFailuresNameTheAction) {
  VirtualFilesystemTool files;
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array({"read"}), "vfs: missing `action`"},
      {Json{{"action", 3}}, "vfs: missing `action`"},
      {Json{{"action", "Read"}, {"path", "a"}}, "vfs: unknown action `Read`"},
      {Json{{"action", "read"}}, "vfs(read): missing `path`"},
      {Json{{"action", "read"}, {"path", 7}}, "vfs(read): missing `path`"},
      {Json{{"action", "append"}, {"content", "x"}}, "vfs(write): missing `path`"},
      {Json{{"action", "append"}, {"path", "a"}}, "vfs(write): missing `content`"},
      {Json{{"action", "write"}, {"path", "a"}, {"content", nullptr}}, "vfs(write): missing `content`"},
      {Json{{"action", "delete"}}, "vfs(delete): missing `path`"},
      {Json{{"action", "exists"}}, "vfs(exists): missing `path`"},
      {Json{{"action", "read"}, {"path", "missing"}}, "vfs: file not found: missing"},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(vfs_failure(files, arguments), "invalid input: " + expected) << arguments.dump();
  }
}

// Filling the cap exactly is allowed. Replacing the 8 bytes of `a` with 10 fits because the sum is
// 10, not 18. After that, 3 bytes for `b` would make 13 and one more byte on `a` would make 11, so
// both are refused and `a` keeps its content.
TEST(VirtualFilesystem, TheCapCountsEveryOtherFileAndLeavesARefusedWriteOut) {
  VirtualFilesystemTool files(10);
  files.run(Json{{"action", "write"}, {"path", "a"}, {"content", "12345678"}});
  // The file's old content does not count against its new one.
  files.run(Json{{"action", "write"}, {"path", "a"}, {"content", "1234567890"}});
  EXPECT_EQ(vfs_failure(files, Json{{"action", "write"}, {"path", "b"}, {"content", "123"}}),
            "invalid input: vfs: total size cap exceeded (10 bytes max)");
  EXPECT_EQ(vfs_failure(files, Json{{"action", "append"}, {"path", "a"}, {"content", "!"}}),
            "invalid input: vfs: total size cap exceeded (10 bytes max)");
  EXPECT_EQ(files.total_bytes(), 10u);
  EXPECT_EQ(files.snapshot(), (std::map<std::string, std::string>{{"a", "1234567890"}}));
}

// Listed paths come back sorted, not in the order they were written. The prefix is plain text:
// "src/" leaves out `srcs`.
TEST(VirtualFilesystem, ListDeleteExists) {
  VirtualFilesystemTool files;
  for (const char* path : {"src/b.cpp", "src/a.cpp", "srcs", "doc/x"}) {
    files.run(Json{{"action", "write"}, {"path", path}, {"content", "x"}});
  }
  EXPECT_EQ(files.run(Json{{"action", "list"}, {"prefix", "src/"}}),
            (Json{{"count", 2}, {"paths", {"src/a.cpp", "src/b.cpp"}}}));
  EXPECT_EQ(files.run(Json{{"action", "list"}})["count"], 4);
  EXPECT_EQ(files.run(Json{{"action", "list"}, {"prefix", 5}})["count"], 4);  // not a string: no filter
  // Prefixes are used as given, never normalised.
  EXPECT_EQ(files.run(Json{{"action", "list"}, {"prefix", "src\\"}})["count"], 0);
  EXPECT_EQ(files.run(Json{{"action", "delete"}, {"path", "srcs"}}), (Json{{"deleted", true}, {"path", "srcs"}}));
  // Deleting a missing file is not an error; the reply just says that nothing was deleted.
  EXPECT_EQ(files.run(Json{{"action", "delete"}, {"path", "srcs"}}), (Json{{"deleted", false}, {"path", "srcs"}}));
  EXPECT_EQ(files.run(Json{{"action", "exists"}, {"path", "srcs"}}), (Json{{"exists", false}, {"path", "srcs"}}));
  // The path turns into /doc/x, which is a different file from doc/x, and the reply shows the
  // normalised form.
  EXPECT_EQ(files.run(Json{{"action", "exists"}, {"path", "\\doc\\x"}}), (Json{{"exists", false}, {"path", "/doc/x"}}));
  // Four files of one byte were written and one was deleted.
  EXPECT_EQ(files.total_bytes(), 3u);
}

// 4 threads times 1000 appends of one byte equals the cap of 4000. A lost append would leave the
// total short, and one counted twice would hit the cap early and throw inside a thread, which ends
// the program.
TEST(VirtualFilesystem, ConcurrentAppendsAreAllKept) {
  VirtualFilesystemTool files(4000);
  std::vector<std::thread> writers;
  for (int writer_idx = 0; writer_idx < 4; ++writer_idx) {
    writers.emplace_back([&files] {
      for (int append_idx = 0; append_idx < 1000; ++append_idx) {
        files.run(Json{{"action", "append"}, {"path", "log"}, {"content", "x"}});
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(files.total_bytes(), 4000u);
  // The store is exactly full, so one more byte must be refused.
  EXPECT_EQ(vfs_failure(files, Json{{"action", "append"}, {"path", "log"}, {"content", "x"}}),
            "invalid input: vfs: total size cap exceeded (4000 bytes max)");
}

}  // namespace
}  // namespace tarnwick::tools::workspace
