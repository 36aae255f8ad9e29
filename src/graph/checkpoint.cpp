#include "tarnwick/graph/checkpoint.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "tarnwick/core/wall_clock.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/json_state.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"

namespace tarnwick::graph {

std::uint64_t checkpoint_now_ms() { return core::wall_clock_ms(); }

GraphError fork_target_taken(std::string_view new_thread_id) {
  return GraphError::checkpoint(fmt::format("fork_at: target thread `{}` already has checkpoints", new_thread_id));
}

std::vector<Checkpoint> clone_checkpoints_up_to(std::span<const Checkpoint> checkpoints, std::uint64_t step_limit) {
  std::vector<Checkpoint> kept;
  for (const auto& checkpoint : checkpoints) {
    if (checkpoint.step <= step_limit) kept.push_back(checkpoint);
  }
  return kept;
}

namespace {

bool has_step(const std::vector<Checkpoint>& checkpoints, std::uint64_t step) {
  for (const auto& checkpoint : checkpoints) {
    if (checkpoint.step == step) return true;
  }
  return false;
}

}  // namespace

std::uint64_t Checkpointer::rewind_to(std::string_view thread_id, std::uint64_t target_step) {
  auto checkpoints = list(thread_id);
  if (!has_step(checkpoints, target_step)) {
    throw GraphError::checkpoint(
        fmt::format("rewind_to: thread `{}` has no checkpoint at step {}", thread_id, target_step));
  }
  auto kept = clone_checkpoints_up_to(checkpoints, target_step);
  const std::uint64_t dropped = checkpoints.size() - kept.size();
  rewrite(Rewrite{std::string(thread_id), std::nullopt, std::move(kept)});
  return dropped;
}

std::uint64_t Checkpointer::fork_at(std::string_view thread_id, std::uint64_t source_step,
                                    std::string_view new_thread_id) {
  if (!list(new_thread_id).empty()) {
    throw fork_target_taken(new_thread_id);
  }
  auto source = list(thread_id);
  if (!has_step(source, source_step)) {
    throw GraphError::checkpoint(
        fmt::format("fork_at: thread `{}` has no checkpoint at step {}", thread_id, source_step));
  }
  Rewrite copies{std::nullopt, std::string(new_thread_id), {}};
  for (auto& checkpoint : source) {
    if (checkpoint.step > source_step) continue;
    checkpoint.thread_id = std::string(new_thread_id);
    copies.checkpoints.push_back(std::move(checkpoint));
  }
  const std::uint64_t copied = copies.checkpoints.size();
  rewrite(std::move(copies));
  return copied;
}

void Checkpointer::rewrite(Rewrite rewrite) {
  if (rewrite.cleared_thread) delete_thread(*rewrite.cleared_thread);
  for (auto& checkpoint : rewrite.checkpoints) put(std::move(checkpoint));
}

std::unique_ptr<RunHold> Checkpointer::hold_for_run(std::string_view /*thread_id*/) { return nullptr; }

std::unique_ptr<StoredRows> Checkpointer::list_rows(std::string_view /*thread_id*/) { return nullptr; }

// Thread ids come from callers, so the map's hash is seeded per store.
struct SeededHash {
  using is_transparent = void;
  std::size_t seed;
  std::size_t operator()(std::string_view key) const noexcept {
    std::size_t hash = std::hash<std::string_view>{}(key) ^ seed;
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return hash;
  }
};

struct InMemoryCheckpointer::Impl {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex; never cleared
  // A deque per thread: a put never moves the checkpoints stored before it.
  std::unordered_map<std::string, std::deque<Checkpoint>, SeededHash, std::equal_to<>> threads;  // guarded by mutex

  Impl() : threads(0, SeededHash{std::random_device{}()}) {}

  // Runs one operation under the lock. An exception leaving it while the lock
  // is held means the operation was torn down half-way: the map may hold a
  // half-done change, so the store refuses all further work.
  template <class Body>
  auto locked(Body&& body) {
    std::lock_guard lock(mutex);
    if (poisoned) throw GraphError::checkpoint("poisoned");
    try {
      return body();
    } catch (...) {
      poisoned = true;
      throw;
    }
  }

  const std::deque<Checkpoint>* find(std::string_view thread_id) const {
    auto found = threads.find(thread_id);
    return found == threads.end() ? nullptr : &found->second;
  }
};

InMemoryCheckpointer::InMemoryCheckpointer() : impl_(std::make_unique<Impl>()) {}
InMemoryCheckpointer::~InMemoryCheckpointer() = default;

std::shared_ptr<InMemoryCheckpointer> InMemoryCheckpointer::make() {
  return std::shared_ptr<InMemoryCheckpointer>(new InMemoryCheckpointer());
}

void InMemoryCheckpointer::put(Checkpoint checkpoint) {
  impl_->locked([&] {
    auto found = impl_->threads.find(std::string_view(checkpoint.thread_id));
    if (found == impl_->threads.end()) {
      std::string key = checkpoint.thread_id;
      found = impl_->threads.emplace(std::move(key), std::deque<Checkpoint>{}).first;
    }
    found->second.push_back(std::move(checkpoint));
  });
}

std::optional<Checkpoint> InMemoryCheckpointer::latest(std::string_view thread_id) {
  return impl_->locked([&]() -> std::optional<Checkpoint> {
    const auto* checkpoints = impl_->find(thread_id);
    if (checkpoints == nullptr || checkpoints->empty()) return std::nullopt;
    return checkpoints->back();
  });
}

std::optional<Checkpoint> InMemoryCheckpointer::get_at_step(std::string_view thread_id, std::uint64_t step) {
  return impl_->locked([&]() -> std::optional<Checkpoint> {
    const auto* checkpoints = impl_->find(thread_id);
    if (checkpoints == nullptr) return std::nullopt;
    for (const auto& checkpoint : *checkpoints) {
      if (checkpoint.step == step) return checkpoint;
    }
    return std::nullopt;
  });
}

std::vector<Checkpoint> InMemoryCheckpointer::list(std::string_view thread_id) {
  return impl_->locked([&]() -> std::vector<Checkpoint> {
    const auto* checkpoints = impl_->find(thread_id);
    if (checkpoints == nullptr) return {};
    return std::vector<Checkpoint>(checkpoints->begin(), checkpoints->end());
  });
}

void InMemoryCheckpointer::delete_thread(std::string_view thread_id) {
  // Taken out whole (a deque moved would allocate for the one left) and let
  // go of after the lock, each Send's update emptied the cheap way first.
  decltype(impl_->threads)::node_type deleted;
  impl_->locked([&] {
    auto found = impl_->threads.find(thread_id);
    if (found != impl_->threads.end()) deleted = impl_->threads.extract(found);
  });
  if (deleted.empty()) return;
  for (Checkpoint& checkpoint : deleted.mapped()) {
    for (PendingSend& send : checkpoint.pending_sends) empty_shallow_json(send.update);
  }
}

namespace {

// The in-memory store's fence: a run let go of (cancelled) stores nothing
// more. The flag is read and set under a lock held around the whole put, so
// that a put and the let-go never cross.
class MemoryHold final : public RunHold {
 public:
  MemoryHold(InMemoryCheckpointer& store, std::string thread_id) : store_(store), thread_id_(std::move(thread_id)) {}

  void put(Checkpoint checkpoint) override {
    std::unique_lock fence(fence_mutex_);
    if (is_let_go_) throw thread_lost_its_hold(thread_id_, "the run was cancelled");
    store_.put(std::move(checkpoint));
  }
  std::optional<Checkpoint> latest() override { return store_.latest(thread_id_); }
  void let_go() noexcept override {
    std::lock_guard fence(fence_mutex_);
    is_let_go_ = true;
  }

 private:
  InMemoryCheckpointer& store_;
  std::mutex fence_mutex_;
  bool is_let_go_ = false;  // guarded by fence_mutex_
  std::string thread_id_;
};

}  // namespace

std::unique_ptr<RunHold> InMemoryCheckpointer::hold_for_run(std::string_view thread_id) {
  return std::make_unique<MemoryHold>(*this, std::string(thread_id));
}

std::size_t InMemoryCheckpointer::thread_count() {
  return impl_->locked([&] { return impl_->threads.size(); });
}

void InMemoryCheckpointer::TEST_with_lock_held(const std::function<void()>& body) {
  impl_->locked(body);
}

}  // namespace tarnwick::graph
