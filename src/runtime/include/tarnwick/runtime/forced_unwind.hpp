// A thread torn down by pthread_exit unwinds its stack with a forced unwind
// that destructors see and that no handler may end (the interpreter does
// this to threads that want its lock after it has finalised). Handlers that
// must let it pass, or park the thread instead, name it by this type.
// GCC's C++ runtime gives it one, abi::__forced_unwind; LLVM's (libc++abi,
// which the zig-built wheels link) has none and hands it to catch (...) as a
// foreign exception, which forced_unwind_caught() tells apart there.
#pragma once

#include <cxxabi.h>

#include <utility>

namespace tarnwick::runtime {

#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
// Inside catch (...): never, a handler of ForcedUnwind before it took it.
inline bool forced_unwind_caught() noexcept { return false; }
#else
// Nothing throws it: the handlers that name it are dead code here.
struct ForcedUnwind {
  ForcedUnwind() = delete;
};
// Inside catch (...): whether the exception is none of C++'s own.
inline bool forced_unwind_caught() noexcept { return abi::__cxa_current_exception_type() == nullptr; }
#endif

// Returns what `body` returns. When the thread is torn down inside it,
// `on_unwind` runs (without the interpreter's lock, which the unwind does
// not hold) before the unwind goes on; any other exception passes
// untouched. The one form for every such handler: under LLVM's runtime a
// handler of ForcedUnwind alone never runs, and the unwind would pass it.
template <class Body, class OnUnwind>
decltype(auto) on_forced_unwind(Body&& body, OnUnwind&& on_unwind) {
#if defined(__GLIBCXX__)
  try {
    return std::forward<Body>(body)();
  } catch (ForcedUnwind&) {
    std::forward<OnUnwind>(on_unwind)();
    throw;
  }
#else
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    if (forced_unwind_caught()) std::forward<OnUnwind>(on_unwind)();
    throw;
  }
#endif
}

}  // namespace tarnwick::runtime
