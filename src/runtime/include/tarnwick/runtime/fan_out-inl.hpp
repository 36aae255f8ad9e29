// Inline bodies of fan_out.hpp.
#pragma once

#include <algorithm>
#include "tarnwick/runtime/forced_unwind.hpp"
#include <optional>

#include "tarnwick/runtime/semaphore.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::runtime {

template <class Item, class F>
auto map_concurrent(const std::vector<Item>& items, std::size_t limit, F body)
    -> std::vector<Outcome<std::invoke_result_t<F&, const Item&>>> {
  using Result = std::invoke_result_t<F&, const Item&>;
  // Declared before the task set and so destroyed after it, since the tasks' closures hold its
  // permits.
  Semaphore permits(std::max<std::size_t>(limit, 1));
  TaskSet<Result> tasks;
  // Tasks may finish in any order; each outcome lands at its spawn index, which equals its item
  // index.
  std::vector<std::optional<Outcome<Result>>> slots(items.size());
  F* shared_body = &body;
  try {
    for (std::size_t item_idx = 0; item_idx < items.size(); ++item_idx) {
      // With a limit of 2, the third item waits here until an earlier task gives its permit back.
      SemaphorePermit permit = permits.acquire();
      tasks.spawn([shared_body, item = &items[item_idx], permit = std::move(permit)]() mutable -> Result {
        return (*shared_body)(*item);
      });
    }
    while (auto completed = tasks.join_next()) slots[completed->index] = std::move(completed->outcome);
  } catch (tarnwick::runtime::ForcedUnwind&) {
    throw;
  } catch (...) {
    if (tarnwick::runtime::forced_unwind_caught()) throw;
    // The tasks point into `items` and `body`: they must end before we go.
    tasks.cancel_all();
    // The current token may be the cancelled one, and waiting under it could throw before the
    // tasks have ended.
    CancelScope uninterrupted(CancelToken::never());
    while (tasks.join_next()) {
    }
    throw;
  }
  std::vector<Outcome<Result>> outcomes;
  outcomes.reserve(slots.size());
  // Each slot is filled by now: one task was spawned per item and all were joined.
  for (auto& slot : slots) outcomes.push_back(std::move(*slot));
  return outcomes;
}

}  // namespace tarnwick::runtime
