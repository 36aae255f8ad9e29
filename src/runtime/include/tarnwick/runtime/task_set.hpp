// A set of tasks joined in the order they finish: fan out, take results as
// they come, stop at the first success. Dropping the set cancels every task
// still in it.
//
//   TaskSet<Reply> racers;
//   for (auto& model : models) racers.spawn([&model, request] { return model->invoke(request); });
//   Reply first = first_success(racers);   // the others are cancelled when `racers` goes
//
// Thread-safety: one thread uses a set at a time; its tasks run anywhere.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/outcome.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::runtime {

// One finished task: its spawn index (0 for the first spawn of the set) and
// its result.
template <class T>
struct Completed {
  std::size_t index;
  Outcome<T> outcome;
};

namespace detail {
class Task;
template <class T>
class TaskSetState;
}  // namespace detail

template <class T>
class TaskSet {
 public:
  // The tasks' tokens are children of the current token at construction.
  TaskSet();
  // Cancels the tokens of all tasks not yet joined; does not wait for them.
  ~TaskSet();
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) noexcept;

  // Spawns `body` on the shared runtime (as spawn() does, with a child of the
  // set's token) and returns its index.
  template <class F>
  std::size_t spawn(F&& body);
  // The same for a body that must start at once on a thread of its own,
  // however busy the workers are (Runtime::submit_now): one that may block
  // where the runtime cannot see while other tasks wait for it to go on.
  template <class F>
  std::size_t spawn_now(F&& body);

  // The next task to finish, in completion order; nullopt when the set holds
  // no more tasks. Throws Cancelled when the current token is cancelled.
  std::optional<Completed<T>> join_next();
  // The same, also nullopt when the deadline passes first: tell the two
  // apart with empty().
  std::optional<Completed<T>> join_next(Deadline deadline);

  // Tasks spawned and not yet joined.
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // Cancels every task not yet joined. They stay in the set: join_next still
  // returns each of them once it ends (with Cancelled, unless it finished
  // first). Does not wait.
  void cancel_all() noexcept;

 private:
  template <class F>
  std::size_t spawn_with(F&& body, void (*submit)(std::shared_ptr<detail::Task>));

  std::shared_ptr<detail::TaskSetState<T>> state_;
  CancelToken token_;
};

// Joins tasks in completion order until one succeeds, then cancels the rest
// and returns its value. When every task fails, rethrows the failure of the
// last task to finish. REQUIRES: the set is not empty. Throws Cancelled when
// the current token is cancelled (the set's tasks are cancelled with it).
template <class T>
T first_success(TaskSet<T>& set);

}  // namespace tarnwick::runtime

#include "tarnwick/runtime/task_set-inl.hpp"
