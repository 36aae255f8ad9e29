// How the retrievers that run children as tasks name a child's failure in
// their own error text: a core error by its display text; anything else (a
// task the runtime cancelled, a foreign exception) behind `other_prefix`
// with the runtime's description.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "tarnwick/core/error.hpp"

namespace tarnwick::retrieval {

inline std::string child_failure_text(const std::exception_ptr& failure, std::string_view other_prefix) {
  try {
    std::rethrow_exception(failure);
  } catch (const core::Error& error) {
    return error.what();
  } catch (...) {
    return std::string(other_prefix) + core::describe_exception(failure);
  }
}

}  // namespace tarnwick::retrieval
