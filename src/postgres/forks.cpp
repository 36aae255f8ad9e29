#include "tarnwick/postgres/forks.hpp"

#include <atomic>

#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::postgres {
namespace {

std::atomic<std::uint64_t> forks{0};

// Above the runtime's; uses nothing else.
constexpr runtime::ForkStage kForksForkStage{25};
[[maybe_unused]] const bool forks_registered = runtime::register_fork_handlers(
    kForksForkStage, {nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); }});

}  // namespace

std::uint64_t forks_of_this_process() noexcept { return forks.load(std::memory_order_relaxed); }

}  // namespace tarnwick::postgres
