// One native memory behind the state lock of its Python object. Every
// method of the memory classes waits for the lock with the interpreter lock
// released (inside block_on): a thread that holds the state lock may be
// waiting for the interpreter lock in a token counter, so waiting for the
// state lock with the interpreter lock held could deadlock. The wait
// observes the call's cancel token, so Ctrl-C ends it.
//
// Any thread; the body runs on the calling thread.
#pragma once

#include <atomic>
#include <thread>
#include <type_traits>
#include <utility>

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancellable_mutex.hpp"

namespace tarnwick::py::memory {

template <class Memory>
class GuardedMemory {
 public:
  template <class... Args>
  explicit GuardedMemory(Args&&... arguments) : memory_(std::forward<Args>(arguments)...) {}
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  // Runs `body(memory)` holding the state lock and returns its result. A
  // thread that already holds the lock (a token counter calling a method of
  // its own memory) is refused at once with the core error Other rather
  // than waiting for itself. Throws runtime::Cancelled when the call is
  // cancelled while it waits. REQUIRES: the interpreter lock released.
  template <class Body>
  decltype(auto) with_lock(Body&& body) {
    if (is_held_by_this_thread()) throw core::Error::other("memory is in use by its own token counter");
    runtime::MutexGuard guard = mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    struct OwnerReset {
      std::atomic<std::thread::id>& owner;
      ~OwnerReset() { owner.store(std::thread::id(), std::memory_order_relaxed); }
    } reset{owner_};
    return body(memory_);
  }

  // Whether the calling thread runs inside with_lock of this memory.
  bool is_held_by_this_thread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // The memory without the lock, for values no other thread can reach yet
  // (a new object being filled) and for the collector's look at what it
  // holds (fields that never change).
  Memory& unguarded() noexcept { return memory_; }
  const Memory& unguarded() const noexcept { return memory_; }

 private:
  runtime::CancellableMutex mutex_;
  // The holder of the lock; only the holder writes its own id, so a thread
  // reading its own id back sees the truth.
  std::atomic<std::thread::id> owner_{};
  Memory memory_;
};

}  // namespace tarnwick::py::memory
