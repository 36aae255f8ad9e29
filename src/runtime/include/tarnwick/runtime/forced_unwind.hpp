// A thread torn down by pthread_exit unwinds its stack with a forced unwind
// that destructors see and that no handler may end (the interpreter does
// this to threads that want its lock after it has finalised). Handlers that
// must let it pass, or park the thread instead, name it by this type.
// GCC's C++ runtime gives it one, abi::__forced_unwind; LLVM's (libc++abi,
// which the zig-built wheels link) has none and hands it to catch (...) as a
// foreign exception, which forced_unwind_caught() tells apart there.
#pragma once

#include <cxxabi.h>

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

}  // namespace tarnwick::runtime
