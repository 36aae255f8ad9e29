// How the fusing composites run their children: all at once, every one
// awaited, results read in child order.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "tarnwick/runtime/outcome.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::retrieval {

// Runs make_call(i)() for every i below `count` at the same time: the calls
// after the first as tasks on the shared runtime (children of the current
// token, so abandoning the call cancels them), the first on this thread,
// which then waits for the others (running any not yet started itself).
// Every call ends before this returns. Returns the values in child order, or
// rethrows the failure of the first failing child in child order.
template <class T, class MakeCall>
std::vector<T> run_children(std::size_t count, MakeCall&& make_call) {
  std::vector<runtime::JoinHandle<T>> others;
  others.reserve(count > 1 ? count - 1 : 0);
  for (std::size_t child_idx = 1; child_idx < count; ++child_idx) others.push_back(runtime::spawn(make_call(child_idx)));
  std::vector<runtime::Outcome<T>> outcomes;
  outcomes.reserve(count);
  if (count > 0) outcomes.push_back(runtime::capture_outcome(make_call(0)));
  for (runtime::JoinHandle<T>& other : others) outcomes.push_back(other.outcome());
  std::vector<T> values;
  values.reserve(count);
  for (runtime::Outcome<T>& outcome : outcomes) values.push_back(std::move(outcome).value());
  return values;
}

}  // namespace tarnwick::retrieval
