// ReadFileTool, WriteFileTool and ListDirectoryTool: files below a sandbox root.
#include <utility>

#include "tarnwick/tools/files/file_tools.hpp"
#include "tools/extract.hpp"
#include "tools/local_tools.hpp"
#include "tools/tools.hpp"

namespace tarnwick::py::tools {

namespace {

namespace files = tarnwick::tools::files;

// The code below only opens the root and hands max_bytes on, so these promises about escapes and
// links rest on the native tool and its FsRoot. A change of behaviour belongs there first and in
// this text second.
constexpr std::string_view kReadFileToolDoc =
    "Read a UTF-8 text file from a sandbox root. `sandbox_root` is mandatory: every\n"
    "requested path is resolved against this root (an absolute path is taken as relative\n"
    "to it) and rejected if it escapes via `..` or through a symbolic link that leads\n"
    "outside. Only regular files of at most `max_bytes` bytes are read.";

// overwrite is an argument of each call and not a setting of the object, which is why create takes
// the root alone.
constexpr std::string_view kWriteFileToolDoc =
    "Writes a UTF-8 text file inside the sandbox, creating missing directories, refusing by\n"
    "default to overwrite: `overwrite=true` is passed per call to allow it. A replaced file is\n"
    "written beside the old one and renamed over it, so no reader sees it half written.";

constexpr std::string_view kListDirectoryToolDoc =
    "Lists directory contents inside the sandbox, returning a list of objects with `name` and\n"
    "`kind`, where `kind` is file, dir or symlink (links are not followed).";

}  // namespace

// The arguments of make_shared are evaluated first, so an exception from FsRoot::open leaves
// before any tool exists. The handle is then kept as a core::Tool, so max_bytes cannot be read
// back or changed through this class.
ReadFileTool ReadFileTool::create(std::string sandbox_root, std::uint64_t max_bytes) {
  return ReadFileTool(std::make_shared<files::ReadFileTool>(files::FsRoot::open(sandbox_root), max_bytes));
}

WriteFileTool WriteFileTool::create(std::string sandbox_root) {
  return WriteFileTool(std::make_shared<files::WriteFileTool>(files::FsRoot::open(sandbox_root)));
}

ListDirectoryTool ListDirectoryTool::create(std::string sandbox_root) {
  return ListDirectoryTool(std::make_shared<files::ListDirectoryTool>(files::FsRoot::open(sandbox_root)));
}

// The function-local static is built on the first call and shared by later ones, so the returned
// reference stays valid until the program ends. The default of max_bytes, 1048576 (1024 * 1024,
// one MiB), stands only in the constructor text, since create declares none. Keep the names there
// in the order of create's parameters.
const ClassDef& ReadFileTool::definition() {
  using Bind = Bind<ReadFileTool>;
  static const ClassDef definition = Bind::class_def(kModule, "ReadFileTool", kReadFileToolDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&ReadFileTool::create>("(sandbox_root, max_bytes=1048576)",
          "(sandbox_root: str, max_bytes: int)"),
      Bind::repr<&ReadFileTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<ReadFileTool>>(),
      Bind::getter<&ReadFileTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

// The yields row is what lets extract_tool accept the object; without it the class could still be
// constructed in Python but not be taken as a tool.
const ClassDef& WriteFileTool::definition() {
  using Bind = Bind<WriteFileTool>;
  static const ClassDef definition = Bind::class_def(kModule, "WriteFileTool", kWriteFileToolDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&WriteFileTool::create>("(sandbox_root)",
          "(sandbox_root: str)"),
      Bind::repr<&WriteFileTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<WriteFileTool>>(),
      Bind::getter<&WriteFileTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

const ClassDef& ListDirectoryTool::definition() {
  using Bind = Bind<ListDirectoryTool>;
  static const ClassDef definition = Bind::class_def(kModule, "ListDirectoryTool", kListDirectoryToolDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&ListDirectoryTool::create>("(sandbox_root)",
          "(sandbox_root: str)"),
      Bind::repr<&ListDirectoryTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<ListDirectoryTool>>(),
      Bind::getter<&ListDirectoryTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

}  // namespace tarnwick::py::tools
