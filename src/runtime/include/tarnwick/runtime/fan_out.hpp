// Bounded fan-out: run one piece of work per item, at most `limit` at a time,
// and collect the results in item order. A permit is taken before a task is
// spawned, so 10,000 items never mean 10,000 queued tasks or threads.
//
//   auto pages = map_concurrent(urls, 8, [&](const std::string& url) { return fetch(url); });
//
// Thread-safety: the body runs on runtime workers, several at once.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#include "tarnwick/runtime/outcome.hpp"

namespace tarnwick::runtime {

// Runs `body(item)` for every item on the shared runtime, at most `limit` at
// the same time (a limit of 0 counts as 1), each task with a child of the
// current token, and returns each item's outcome in item order. When the
// current token is cancelled, cancels the tasks still running, waits for them
// to end and throws Cancelled; items not started by then never run. The body
// receives a const reference to the item.
template <class Item, class F>
auto map_concurrent(const std::vector<Item>& items, std::size_t limit, F body)
    -> std::vector<Outcome<std::invoke_result_t<F&, const Item&>>>;

}  // namespace tarnwick::runtime

#include "tarnwick/runtime/fan_out-inl.hpp"
