// Per-activation cost of the graph engine with trivial native nodes,
// checkpoint per superstep included, next to a plain loop over the same node
// functions in the same run. Prints "name\tns/activation\tfigure\tbaseline\tfigure".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "workloads.hpp"

namespace tarnwick::bench {
namespace {

// The best time per activation over several repeats of `runs` runs.
template <class Run>
double best_ns_per_activation(const Workload& workload, int runs, Run&& run) {
  for (int warm = 0; warm < runs / 10 + 1; ++warm) run();
  double best = std::numeric_limits<double>::infinity();
  for (int repeat = 0; repeat < 7; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    for (int index = 0; index < runs; ++index) run();
    const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, elapsed / (static_cast<double>(runs) * static_cast<double>(workload.activations)));
  }
  return best;
}

void measure(const Workload& workload, int runs) {
  // Check before timing: both produce the same final state.
  Json by_engine = workload.compiled->invoke(workload.input, "check");
  Json by_loop = workload.plain_loop(workload);
  by_loop.erase("checkpoint_bytes");
  if (by_engine != by_loop) {
    std::fprintf(stderr, "%s: engine and plain loop disagree:\n%s\n%s\n", workload.name.c_str(),
                 by_engine.dump().c_str(), by_loop.dump().c_str());
    std::exit(1);
  }
  auto& store = *workload.compiled->checkpointer();
  if (store.list("check").empty()) std::exit(1);

  Json sink;
  const double engine = best_ns_per_activation(workload, runs, [&] {
    sink = workload.compiled->invoke(workload.input, "bench");
    store.delete_thread("bench");
  });
  const double loop = best_ns_per_activation(workload, runs, [&] { sink = workload.plain_loop(workload); });
  std::printf("%s\tns/activation\t%.0f\tplain loop (copy, call, merge, encode)\t%.0f\n", workload.name.c_str(), engine,
              loop);
}

}  // namespace
}  // namespace tarnwick::bench

int main() {
  tarnwick::bench::measure(tarnwick::bench::chain_workload(), 500);
  tarnwick::bench::measure(tarnwick::bench::fan_workload(), 200);
  return 0;
}
