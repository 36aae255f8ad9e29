// Naming the calling OS thread, so that tools such as `top -H` and debuggers
// show which threads belong to the library. Any thread may call it.
#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace tarnwick::runtime {

// Names the calling thread. Linux keeps at most 15 bytes; longer names are cut.
void set_current_thread_name(std::string_view name);

// Names `thread` from the thread that started it, so the name is in place
// before the caller goes on.
void set_thread_name(std::thread& thread, std::string_view name);

// Returns the calling thread's name, or the empty string when it cannot be read.
std::string current_thread_name();

}  // namespace tarnwick::runtime
