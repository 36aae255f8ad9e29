#include "tarnwick/postgres/forks.hpp"

#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::postgres {
namespace {

// Never freed: used after fork and at exit.
std::mutex* const own_mutex = new std::mutex();

// Above the runtime's; uses nothing else.
constexpr runtime::ForkStage kForksForkStage{25};
[[maybe_unused]] const bool forks_registered = runtime::register_fork_handlers(
    kForksForkStage, {[] { own_mutex->lock(); }, [] { own_mutex->unlock(); },
                      [] { own_mutex->unlock(); }});

}  // namespace

std::mutex& process_own_mutex() noexcept { return *own_mutex; }

}  // namespace tarnwick::postgres
