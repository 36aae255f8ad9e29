// A connection's socket (and its TLS state) is copied into a child of fork()
// whole, so the same server session is then reached from two processes; a
// connection, a pool's idle ones, a run's lease, each notes the runtime's
// count of forks (runtime::forks_of_this_process) when it is made and, once
// it differs, is the parent's: the child sends nothing on it, and closes it
// without a word to the server.
//
// Thread safety: any thread, at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::postgres {

// Held across fork() (so that no child finds it held): guards the making of
// a ProcessOwn's value.
std::mutex& process_own_mutex() noexcept;

// A value of this process's own, made by `make` on its first use in each
// process. In a child of fork() the parent's is left as the fork left it
// and never freed (a thread the child lacks may have held its lock, its
// connections are the parent's sessions), and a new one is made.
template <class T>
class ProcessOwn {
 public:
  ProcessOwn() = default;
  ~ProcessOwn() {
    Slot* const slot = slot_.load(std::memory_order_acquire);
    if (slot != nullptr && slot->forks == runtime::forks_of_this_process()) delete slot;
  }
  ProcessOwn(const ProcessOwn&) = delete;
  ProcessOwn& operator=(const ProcessOwn&) = delete;

  template <class Make>
  T& get(Make&& make) {
    const std::uint64_t forks = runtime::forks_of_this_process();
    Slot* slot = slot_.load(std::memory_order_acquire);
    if (slot != nullptr && slot->forks == forks) return slot->value;
    std::lock_guard lock(process_own_mutex());
    slot = slot_.load(std::memory_order_acquire);
    if (slot == nullptr || slot->forks != forks) {
      slot = new Slot{forks, make()};
      slot_.store(slot, std::memory_order_release);
    }
    return slot->value;
  }

 private:
  struct Slot {
    std::uint64_t forks;
    T value;
  };
  std::atomic<Slot*> slot_{nullptr};
};

}  // namespace tarnwick::postgres
