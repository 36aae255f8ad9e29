// The frame around every operation of the cache contracts, as around those
// of the core contracts: a call under a cancelled token does not start, and
// the kit's cancellation leaves as the core error.
#pragma once

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::cache {

template <typename Operation>
decltype(auto) contract_frame(Operation&& operation) {
  try {
    runtime::current_cancel_token().throw_if_cancelled();
    return operation();
  } catch (const runtime::Cancelled& cancelled) {
    throw core::Error::from_cancelled(cancelled);
  }
}

}  // namespace tarnwick::cache
