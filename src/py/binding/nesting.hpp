// The depth guard of the conversions between Python objects and JSON values
// (json.cpp, json_msgpack.cpp). Each level costs a few native frames where
// a conversion recurses, and a caller that raised the recursion limit must
// get RecursionError, not a stack overflow: past the interpreter's limit or
// past kMaxNesting, whichever is lower, a level is refused. The bound is
// well inside the smallest stack a conversion runs on (a Python thread, a
// runtime worker).
// REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include "binding/errors.hpp"

namespace tarnwick::py {

inline constexpr const char kToJson[] = " while converting a Python object to JSON";
inline constexpr const char kFromJson[] = " while converting JSON to a Python object";

// Enters one level of nesting for as long as it lives; RecursionError
// (PythonErrorSet) past the interpreter's limit or past kMaxNesting.
class NestingGuard {
 public:
  static constexpr int kMaxNesting = 2000;

  // The depth's address is looked up once: in a shared library each look-up
  // of a thread's variable is a call.
  explicit NestingGuard(const char* where) : depth_(depth()) {
    if (depth_ >= kMaxNesting) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      throw PythonErrorSet{};
    }
    if (Py_EnterRecursiveCall(where) != 0) throw PythonErrorSet{};
    ++depth_;
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  ~NestingGuard() {
    --depth_;
    Py_LeaveRecursiveCall();
  }

 private:
  static int& depth() noexcept {
    static thread_local int nesting_depth = 0;
    return nesting_depth;
  }

  int& depth_;
};

}  // namespace tarnwick::py
