// Thread names, as the kernel keeps them (ps, top, gdb and crash reports show
// them): the runtime's threads are named after the library.
#include <pthread.h>

#include <string>
#include <string_view>
#include <thread>

#include "tarnwick/runtime/thread_name.hpp"

namespace tarnwick::runtime {

namespace {
// The kernel's limit (TASK_COMM_LEN) is 16 bytes including the terminator.
constexpr std::size_t kMaxThreadNameBytes = 15;
}  // namespace

void set_current_thread_name(std::string_view name) {
  std::string truncated(name.substr(0, kMaxThreadNameBytes));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

void set_thread_name(std::thread& thread, std::string_view name) {
  std::string truncated(name.substr(0, kMaxThreadNameBytes));
  pthread_setname_np(thread.native_handle(), truncated.c_str());
}

std::string current_thread_name() {
  char buffer[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace tarnwick::runtime
