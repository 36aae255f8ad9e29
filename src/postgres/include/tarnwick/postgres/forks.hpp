// How many times this process has been made by fork() from the one that
// loaded the library: 0 in that process, one more in each child. A
// connection's socket (and its TLS state) is copied into a child of fork()
// whole, so the same server session is then reached from two processes; a
// connection, a pool's idle ones, a run's lease, each notes the count when
// it is made and, once it differs, is the parent's: the child sends nothing
// on it, and closes it without a word to the server.
//
// Thread safety: any thread, at any time.
#pragma once

#include <cstdint>

namespace tarnwick::postgres {

std::uint64_t forks_of_this_process() noexcept;

}  // namespace tarnwick::postgres
