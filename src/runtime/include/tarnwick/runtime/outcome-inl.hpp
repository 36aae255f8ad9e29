// Inline bodies of outcome.hpp.
#pragma once

#include "tarnwick/runtime/forced_unwind.hpp"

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
  } catch (tarnwick::runtime::ForcedUnwind&) {
    // A thread being torn down by pthread_exit (the interpreter does this to
    // threads that want its lock after it has finalised) must keep unwinding.
    throw;
  } catch (...) {
    if (tarnwick::runtime::forced_unwind_caught()) throw;
    return Outcome<Result>::failure(std::current_exception());
  }
}

}  // namespace tarnwick::runtime
