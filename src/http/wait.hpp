// The blocking front's one way of waiting for the reactor.
#pragma once

#include <mutex>

#include "transfer.hpp"

namespace tarnwick::http::detail {

// Waits on `transfer.changed` until `is_done()` holds.
template <typename Predicate>
void wait_for_transfer(Transfer& transfer, std::unique_lock<std::mutex>& lock, Predicate is_done) {
  transfer.changed.wait(lock, is_done);
}

}  // namespace tarnwick::http::detail
