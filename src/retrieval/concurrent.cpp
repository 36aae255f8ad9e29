#include "tarnwick/retrieval/concurrent.hpp"

#include <algorithm>
#include <exception>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/core/reranker.hpp"
#include "tarnwick/retrieval/retriever.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/fan_out.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/semaphore.hpp"

namespace tarnwick::retrieval {
namespace {

// What one input's task ended with, as its slot holds it. Only a core error
// is the component's own answer: anything else (a panic of the component)
// is named as a task that ended without one, but still in its own slot,
// since the fan-out keeps every outcome at its input's index.
DocumentsOrError slot_of(runtime::Outcome<std::vector<core::Document>> outcome, std::string_view join_text) {
  if (outcome.has_value()) return std::move(outcome).value();
  try {
    std::rethrow_exception(outcome.error());
  } catch (const core::Error& error) {
    return error;
  } catch (...) {
    return core::Error::other(fmt::format("{}: {}", join_text, core::describe_exception(outcome.error())));
  }
}

// Runs call(index) for every input index, at most `max_concurrency` at once,
// and gives each outcome its slot. A permit is taken before a task is
// spawned, so a long list never means a task or a thread per waiting input.
template <class Call>
std::vector<DocumentsOrError> run_slots(std::size_t count, std::uint64_t max_concurrency,
                                        std::string_view join_text, Call call) {
  if (count == 0) return {};
  std::vector<std::size_t> indices(count);
  std::iota(indices.begin(), indices.end(), std::size_t{0});
  const std::uint64_t limit = std::min<std::uint64_t>(max_concurrency, runtime::Semaphore::kMaxPermits);
  // A call may block where the kit cannot see (a Python callable, a blocking
  // client): its worker counts as blocked, so that `limit` calls run at once
  // whatever the number of cores.
  auto outcomes = runtime::map_concurrent(indices, static_cast<std::size_t>(limit), [&](std::size_t index) {
    const runtime::BlockingRegion blocking;
    return call(index);
  });
  // Calls stopped by the caller's own cancellation are no answers of the
  // component: the caller gets the cancellation, not slots of it.
  runtime::current_cancel_token().throw_if_cancelled();
  std::vector<DocumentsOrError> slots;
  slots.reserve(count);
  for (auto& outcome : outcomes) slots.push_back(slot_of(std::move(outcome), join_text));
  return slots;
}

}  // namespace

std::vector<DocumentsOrError> retrieve_concurrent(std::shared_ptr<Retriever> retriever,
                                                  std::vector<std::string> queries, std::size_t k,
                                                  std::uint64_t max_concurrency) {
  return run_slots(queries.size(), max_concurrency, "retrieve task join",
                   [&](std::size_t index) { return retriever->retrieve(queries[index], k); });
}

std::vector<DocumentsOrError> rerank_concurrent(std::shared_ptr<core::Reranker> reranker,
                                                std::vector<RerankPair> pairs, std::size_t top_k,
                                                std::uint64_t max_concurrency) {
  // Each pair is read by the one task of its index, which takes its candidates.
  return run_slots(pairs.size(), max_concurrency, "rerank task join", [&](std::size_t index) {
    RerankPair& pair = pairs[index];
    return reranker->rerank(pair.query, std::move(pair.candidates), top_k);
  });
}

}  // namespace tarnwick::retrieval
