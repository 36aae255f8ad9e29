// Inline bodies of outcome.hpp.
#pragma once

#include <cxxabi.h>

namespace tarnwick::runtime {

template <class F>
auto capture_outcome(F&& body) -> Outcome<std::invoke_result_t<F>> {
  using Result = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<Result>) {
      std::forward<F>(body)();
      return Outcome<void>::success();
    } else {
      return Outcome<Result>::success(std::forward<F>(body)());
    }
  } catch (abi::__forced_unwind&) {
    // A thread being torn down by pthread_exit (the interpreter does this to
    // threads that want its lock after it has finalised) must keep unwinding.
    throw;
  } catch (...) {
    return Outcome<Result>::failure(std::current_exception());
  }
}

}  // namespace tarnwick::runtime
