// The broken mark of the in-process stores' and indexes' read-write locks:
// set when a writer that holds the lock unwinds part-way (an allocation
// fails), since what it left behind may be half-written.
//
//   std::unique_lock lock(mutex_);
//   PoisonOnUnwind poison(is_poisoned_);   // set if this scope unwinds
#pragma once

#include <exception>

namespace tarnwick::retrieval {

class PoisonOnUnwind {
 public:
  // REQUIRES: the write lock that guards `is_poisoned` is held for the scope.
  explicit PoisonOnUnwind(bool& is_poisoned) noexcept
      : is_poisoned_(is_poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) is_poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& is_poisoned_;
  int exceptions_;
};

}  // namespace tarnwick::retrieval
