// The core error: the one error type of the native side. Every fallible
// operation of the contracts ends in its value or throws an Error; subsystem
// errors that wrap it derive from it, so the Python boundary maps them in one
// place. Errors are values: copyable, and safe to move between threads.
#pragma once

#include <exception>
#include <string>

namespace tarnwick::core {

// Variants in their fixed order; retry and fallback decisions look at the kind.
enum class ErrorKind {
  kProvider,
  kRateLimited,
  kTimeout,
  kInvalidInput,
  kTemplate,
  kSerialization,
  kToolNotFound,
  kToolFailed,
  kParse,
  kCancelled,
  kOther,
};

class Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string display) : kind_(kind), display_(std::move(display)) {}

  ErrorKind kind() const noexcept { return kind_; }
  // The display text a Python user reads, e.g. "provider error: send: ...".
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  ErrorKind kind_;
  std::string display_;
};

}  // namespace tarnwick::core
