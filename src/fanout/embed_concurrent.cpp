#include "tarnwick/fanout/embed_concurrent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include "tarnwick/runtime/forced_unwind.hpp"
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::fanout {

namespace {

using Vectors = std::vector<core::Embedding>;

// The core error a chunk task ended with: its own, or "embed task join: {}"
// for anything else (a task that did not end with a result of its own).
core::Error chunk_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const core::Error& failure) {
    return failure;
  } catch (...) {
    return core::Error::other(fmt::format("embed task join: {}", core::describe_exception(error)));
  }
}

// Cancels the tasks still in `tasks` and waits until they have ended, so
// that no chunk outlives the call that started it.
void stop_all(runtime::TaskSet<Vectors>& tasks) noexcept {
  tasks.cancel_all();
  runtime::CancelScope uninterrupted(runtime::CancelToken::never());
  try {
    while (tasks.join_next()) {
    }
  } catch (...) {
    // join_next throws only for the current token, which cannot be cancelled here.
  }
}

}  // namespace

std::vector<core::Embedding> embed_documents_concurrent(std::shared_ptr<core::Embeddings> embedder,
                                                        std::vector<std::string> texts, std::uint64_t chunk_size,
                                                        std::uint64_t max_concurrency) {
  if (max_concurrency > kMaxEmbedConcurrency) {
    throw core::Error::invalid_input(fmt::format(
        "embed_documents_concurrent: max_concurrency {} exceeds {}", max_concurrency, kMaxEmbedConcurrency));
  }
  if (texts.empty()) return {};
  const std::size_t total = texts.size();
  const std::size_t chunk_length = chunk_size == 0 ? total : static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, total));
  const std::size_t chunk_count = (total + chunk_length - 1) / chunk_length;
  const std::uint64_t limit = std::max<std::uint64_t>(max_concurrency, 1);

  // A window of at most `limit` chunk tasks: the next chunk starts when one
  // ends, in chunk order, so a long list never means one task per chunk up
  // front. The tasks own their chunk's texts and a share of the embedder.
  runtime::TaskSet<Vectors> tasks;
  std::vector<std::optional<Vectors>> slots(chunk_count);
  std::size_t next_chunk = 0;
  auto start_next = [&] {
    const std::size_t begin = next_chunk * chunk_length;
    const std::size_t end = std::min(begin + chunk_length, total);
    std::vector<std::string> chunk(std::make_move_iterator(texts.begin() + static_cast<std::ptrdiff_t>(begin)),
                                   std::make_move_iterator(texts.begin() + static_cast<std::ptrdiff_t>(end)));
    tasks.spawn([embedder, chunk = std::move(chunk)] {
      return embedder->embed_documents(std::span<const std::string>(chunk));
    });
    ++next_chunk;
  };

  try {
    while (next_chunk < chunk_count && tasks.size() < limit) start_next();
    while (auto completed = tasks.join_next()) {
      if (!completed->outcome.has_value()) {
        core::Error failure = chunk_failure(completed->outcome.error());
        stop_all(tasks);
        throw failure;
      }
      Vectors vectors = std::move(completed->outcome).value();
      // Each chunk is counted on its own: a chunk short of a row and another
      // with one too many would otherwise pass the total and misalign every
      // vector between them.
      const std::size_t chunk_begin = completed->index * chunk_length;
      const std::size_t expected = std::min(chunk_length, total - chunk_begin);
      if (vectors.size() != expected) {
        stop_all(tasks);
        throw core::Error::other(fmt::format("embed_documents_concurrent: chunk {} expected {} embeddings, got {}",
                                             completed->index, expected, vectors.size()));
      }
      slots[completed->index] = std::move(vectors);
      if (next_chunk < chunk_count) start_next();
    }
  } catch (tarnwick::runtime::ForcedUnwind&) {
    throw;
  } catch (const core::Error&) {
    throw;
  } catch (...) {
    if (tarnwick::runtime::forced_unwind_caught()) throw;
    stop_all(tasks);
    throw;
  }

  std::vector<core::Embedding> vectors;
  vectors.reserve(total);
  for (auto& slot : slots) std::move(slot->begin(), slot->end(), std::back_inserter(vectors));
  return vectors;
}

}  // namespace tarnwick::fanout
