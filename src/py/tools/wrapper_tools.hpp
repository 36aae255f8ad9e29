// The classes of `tarnwick.tools` that wrap another tool object: CachedTool,
// RetryTool and TimeoutTool. Each takes its inner tool through the tool
// extractor (so wrappers stack), keeps the inner object alive and shows it to
// the collector, and holds one shared handle to its own native wrapper.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "binding/bind.hpp"
#include "hidden_references.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::tools::wrappers {
class CachedTool;
}

namespace tarnwick::py::tools {

class CachedTool {
 public:
  static const ClassDef& definition();
  // Raises ValueError when `tool` is no tool object.
  static CachedTool create(Object tool, std::uint64_t ttl_seconds, std::uint64_t max_entries);

  // Python's clear(): empties the cache (clear() below is the collector's).
  void clear_cache() const;
  std::size_t len() const;
  std::string repr() const;
  std::shared_ptr<core::Tool> native() const;

  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  std::shared_ptr<::tarnwick::tools::wrappers::CachedTool> native_;
  SourceObjects sources_;  // the inner tool object
};

class RetryTool {
 public:
  static const ClassDef& definition();
  static RetryTool create(Object inner, std::uint32_t max_attempts, double initial_delay_s, double max_delay_s,
                          double multiplier);

  std::string name() const { return native_->name(); }
  std::string repr() const;
  std::shared_ptr<core::Tool> native() const { return native_; }

  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  std::shared_ptr<core::Tool> native_;
  SourceObjects sources_;
};

class TimeoutTool {
 public:
  static const ClassDef& definition();
  static TimeoutTool create(Object inner, double timeout_s);

  std::string name() const { return native_->name(); }
  std::string repr() const;
  std::shared_ptr<core::Tool> native() const { return native_; }

  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  std::shared_ptr<core::Tool> native_;
  SourceObjects sources_;
};

}  // namespace tarnwick::py::tools
