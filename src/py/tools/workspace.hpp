// The Python classes of the workspace tools: VirtualFilesystemTool and
// PlanningTool. Each object holds the one native tool that every agent and
// wrapper given the object shares, so Python reads what the runs did.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "binding/bind.hpp"
#include "tarnwick/tools/workspace/workspace.hpp"

namespace tarnwick::py::tools {

class VirtualFilesystemTool {
 public:
  static const ClassDef& definition();
  static VirtualFilesystemTool create(std::uint64_t max_total_bytes);

  std::string name() const { return "vfs"; }
  std::string repr() const;
  // {path: content} in path order; a copy.
  Object snapshot() const;
  std::uint64_t total_bytes() const { return native_->total_bytes(); }
  // A pickle's content: the files, and putting them back.
  std::map<std::string, std::string> files() const { return native_->snapshot(); }
  void restore(std::map<std::string, std::string> files) const { native_->restore(std::move(files)); }
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  explicit VirtualFilesystemTool(std::shared_ptr<tarnwick::tools::workspace::VirtualFilesystemTool> native)
      : native_(std::move(native)) {}

  std::shared_ptr<tarnwick::tools::workspace::VirtualFilesystemTool> native_;
};

class PlanningTool {
 public:
  static const ClassDef& definition();
  static PlanningTool create();

  std::string name() const { return "planning"; }
  std::string repr() const;
  // The items as dicts, in list order; a copy.
  Object snapshot() const;
  std::uint64_t clear() const { return native_->clear(); }
  // A pickle's content: the items and the last id as JSON text, and putting them back.
  Bytes content() const;
  void restore(Bytes content) const;
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  explicit PlanningTool(std::shared_ptr<tarnwick::tools::workspace::PlanningTool> native)
      : native_(std::move(native)) {}

  std::shared_ptr<tarnwick::tools::workspace::PlanningTool> native_;
};

}  // namespace tarnwick::py::tools
