// The result of a piece of work that may have failed: a value or the
// exception it threw. Futures and task sets hand these out so that a caller
// can collect failures without unwinding.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick::runtime {

template <class T>
class Outcome {
 public:
  // The failure of `error`. REQUIRES: error is not null.
  static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }
  template <class... Args>
  static Outcome success(Args&&... args) {
    return Outcome(std::in_place, std::forward<Args>(args)...);
  }

  bool has_value() const noexcept { return state_.index() == 0; }
  // The exception; null on success.
  std::exception_ptr error() const noexcept { return has_value() ? nullptr : std::get<1>(state_); }
  // The value, or rethrows the exception.
  T& value() & {
    if (!has_value()) std::rethrow_exception(std::get<1>(state_));
    return std::get<0>(state_);
  }
  T value() && {
    if (!has_value()) std::rethrow_exception(std::get<1>(state_));
    return std::move(std::get<0>(state_));
  }

 private:
  template <class... Args>
  explicit Outcome(std::in_place_t, Args&&... args) : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}
  explicit Outcome(std::exception_ptr error) : state_(std::in_place_index<1>, std::move(error)) {}
  std::variant<T, std::exception_ptr> state_;
};

template <>
class Outcome<void> {
 public:
  static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }
  static Outcome success() { return Outcome(nullptr); }

  bool has_value() const noexcept { return error_ == nullptr; }
  std::exception_ptr error() const noexcept { return error_; }
  // Returns, or rethrows the exception.
  void value() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  explicit Outcome(std::exception_ptr error) : error_(std::move(error)) {}
  std::exception_ptr error_;
};

// Runs `body` and captures its result or exception.
template <class F>
auto capture_outcome(F&& body) -> Outcome<std::invoke_result_t<F>>;

}  // namespace tarnwick::runtime

#include "tarnwick/runtime/outcome-inl.hpp"
