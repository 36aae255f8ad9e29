// Per-thread parking: the one place where a thread of the kit sleeps.
// Private to the runtime.
#pragma once

#include <condition_variable>
#include <mutex>

#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime::detail {

// A binary permit: unpark() grants it (waking the parked thread), park_until()
// consumes it or returns at the deadline. Spurious returns are allowed; the
// caller re-checks its condition.
class Parker {
 public:
  // The calling thread's parker.
  static Parker& current() noexcept;

  void park_until(Deadline deadline);
  void unpark() noexcept;

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool has_permit_ = false;  // guarded by mutex_
};

}  // namespace tarnwick::runtime::detail
