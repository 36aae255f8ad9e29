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
#include <string_view>
#include <utility>

#include "binding/bind.hpp"
#include "hidden_references.hpp"
#include "tarnwick/core/tool.hpp"
#include "tarnwick/tools/wrappers/cached_tool.hpp"
#include "tools/extract.hpp"

namespace tarnwick::py::tools {

// What the wrapper classes share: their native wrapper (a `Native`) and the
// tool object it was built over, kept as a source for the collector.
template <class Native>
class WrapperObject {
 public:
  std::shared_ptr<core::Tool> native() const { return native_; }

  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 protected:
  // Takes `inner`'s native tool (ValueError when it is no tool object) and
  // builds this object's native over it with `build(tool)`.
  template <class Build>
  void wrap(PyObject* inner, Build&& build) {
    std::shared_ptr<core::Tool> tool = extract_tool(inner);
    sources_.add(PyRef::borrow(inner), tool);
    native_ = build(std::move(tool));
    sources_.bind(native_);
  }

  std::shared_ptr<Native> native_;
  SourceObjects sources_;
};

class CachedTool : public WrapperObject<::tarnwick::tools::wrappers::CachedTool> {
 public:
  static const ClassDef& definition();
  static CachedTool create(Object tool, std::uint64_t ttl_seconds, std::uint64_t max_entries);

  // Python's clear(): empties the cache (clear() is the collector's).
  void clear_cache() const;
  std::size_t len() const;
  std::string repr() const;
};

// RetryTool and TimeoutTool: named after their inner tool.
class NamedWrapperObject : public WrapperObject<core::Tool> {
 public:
  std::string name() const { return native_->name(); }

 protected:
  std::string repr_of(std::string_view class_name) const;
};

class RetryTool : public NamedWrapperObject {
 public:
  static const ClassDef& definition();
  static RetryTool create(Object inner, std::uint32_t max_attempts, double initial_delay_s, double max_delay_s,
                          double multiplier);
  std::string repr() const { return repr_of("RetryTool"); }
};

class TimeoutTool : public NamedWrapperObject {
 public:
  static const ClassDef& definition();
  static TimeoutTool create(Object inner, double timeout_s);
  std::string repr() const { return repr_of("TimeoutTool"); }
};

}  // namespace tarnwick::py::tools
