// The frame around every operation of the core contracts (chat model, chat
// stream, tool, embeddings, reranker) and of the contracts built on them
// (vector stores, retrievers): it is what makes their callers see only
// core::Error for cancellation.
#pragma once

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::core {

// Runs an implementation's operation under the calling thread's current
// cancel token: refuses to start when the token is already cancelled (so an
// implementation that never waits still stops), and reports the kit's
// runtime::Cancelled as the core error, Timeout for an expired deadline.
template <typename Operation>
decltype(auto) contract_call(Operation&& operation) {
  try {
    runtime::current_cancel_token().throw_if_cancelled();
    return operation();
  } catch (const runtime::Cancelled& cancelled) {
    throw Error::from_cancelled(cancelled);
  }
}

}  // namespace tarnwick::core
