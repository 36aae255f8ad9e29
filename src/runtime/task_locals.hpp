// The runtime's thread_locals that belong to the task running on a thread
// rather than to the thread: a fiber's switch (fiber.hpp) saves them and puts
// them back. Each function installs its argument and returns what was there.
// Private to the runtime.
#pragma once

#include <cstddef>

namespace tarnwick::runtime {
class CancelToken;
class WaitTicker;
}  // namespace tarnwick::runtime

namespace tarnwick::runtime::detail {

const CancelToken* exchange_current_token(const CancelToken* token) noexcept;
WaitTicker* exchange_current_ticker(WaitTicker* ticker) noexcept;
bool exchange_waits_yield(bool waits_yield) noexcept;
// The nesting of BlockingRegion (and DelegatedWait) and of ThreadBound: a
// fiber run from within another task's wait starts outside every one.
std::size_t exchange_blocking_depth(std::size_t depth) noexcept;
std::size_t exchange_thread_bound_depth(std::size_t depth) noexcept;

}  // namespace tarnwick::runtime::detail
