// The classes of `tarnwick.tools` over the tools that act on this machine:
// `ShellTool` and `PythonReplTool` (child processes) and `ReadFileTool`,
// `WriteFileTool` and `ListDirectoryTool` (files below a sandbox root). Each
// holds one shared handle to its native tool, built by its constructor.
// Beside them the local tools that need no Python of their own:
// `CalculatorTool` and `SqliteQueryTool`.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/bind.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::tools::calculator {
class CalculatorTool;
}
namespace tarnwick::tools::sqlite {
class SqliteQueryTool;
}

namespace tarnwick::py::tools {

// The common shape: the native tool and its fixed name.
class LocalTool {
 public:
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }
  std::string name() const { return native_->name(); }

 protected:
  explicit LocalTool(std::shared_ptr<core::Tool> native) noexcept : native_(std::move(native)) {}

 private:
  std::shared_ptr<core::Tool> native_;
};

class ShellTool : public LocalTool {
 public:
  static const ClassDef& definition();
  static ShellTool create(std::string working_dir, std::vector<std::string> allowed_commands, std::uint64_t timeout_s,
                          std::uint64_t max_output_bytes);
  std::string repr() const;

 private:
  ShellTool(std::shared_ptr<core::Tool> native, std::size_t allowlist_size) noexcept
      : LocalTool(std::move(native)), allowlist_size_(allowlist_size) {}
  std::size_t allowlist_size_;
};

class PythonReplTool : public LocalTool {
 public:
  static const ClassDef& definition();
  static PythonReplTool create(std::string working_dir, std::string python, std::uint64_t timeout_s,
                               std::uint64_t max_output_bytes, std::optional<std::vector<std::string>> extra_env);
  std::string repr() const { return "PythonReplTool()"; }

 private:
  using LocalTool::LocalTool;
};

class ReadFileTool : public LocalTool {
 public:
  static const ClassDef& definition();
  static ReadFileTool create(std::string sandbox_root, std::uint64_t max_bytes);
  std::string repr() const { return "ReadFileTool()"; }

 private:
  using LocalTool::LocalTool;
};

class WriteFileTool : public LocalTool {
 public:
  static const ClassDef& definition();
  static WriteFileTool create(std::string sandbox_root);
  std::string repr() const { return "WriteFileTool()"; }

 private:
  using LocalTool::LocalTool;
};

class ListDirectoryTool : public LocalTool {
 public:
  static const ClassDef& definition();
  static ListDirectoryTool create(std::string sandbox_root);
  std::string repr() const { return "ListDirectoryTool()"; }

 private:
  using LocalTool::LocalTool;
};

class CalculatorTool {
 public:
  static const ClassDef& definition();
  static CalculatorTool create();

  std::string name() const;
  std::string repr() const;
  std::shared_ptr<core::Tool> native() const;

 private:
  std::shared_ptr<::tarnwick::tools::calculator::CalculatorTool> native_;
};

class SqliteQueryTool {
 public:
  static const ClassDef& definition();
  // Raises RuntimeError "other: SqliteQueryTool: db_path {} does not exist".
  static SqliteQueryTool create(std::string db_path, std::vector<std::string> allowed_tables, bool read_only,
                                std::uint64_t max_rows, std::uint64_t max_output_bytes, bool allow_pragma,
                                std::uint64_t timeout_s);

  std::string name() const;
  std::string repr() const;
  std::shared_ptr<core::Tool> native() const;

 private:
  std::shared_ptr<::tarnwick::tools::sqlite::SqliteQueryTool> native_;
};

}  // namespace tarnwick::py::tools
