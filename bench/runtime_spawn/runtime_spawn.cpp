// Spawning and joining trivial tasks on the shared runtime, against starting
// and joining one std::thread per task (what blocking code does without a
// pool), over a range of batch sizes. Prints tasks per second, and the
// process CPU time per task (every thread: spinning and wake-ups show there)
// of each side in nanoseconds. The Python-calling variant, against
// ThreadPoolExecutor, is in runtime_bridge/bench_bridge.py.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "process_cpu.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> sink{0};

struct Figures {
  double tasks_per_second = 0;
  double cpu_ns_per_task = 0;
};

// The best of five batches, with that batch's CPU time.
Figures best_tasks_per_second(std::size_t tasks, void (*batch)(std::size_t)) {
  batch(tasks);  // warm-up
  Figures best;
  for (int repeat = 0; repeat < 5; ++repeat) {
    const double cpu_start = tarnwick::bench::process_cpu_seconds();
    const auto start = Clock::now();
    batch(tasks);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = tarnwick::bench::process_cpu_seconds() - cpu_start;
    if (static_cast<double>(tasks) / seconds > best.tasks_per_second) {
      best = {static_cast<double>(tasks) / seconds, cpu * 1e9 / static_cast<double>(tasks)};
    }
  }
  return best;
}

void runtime_batch(std::size_t tasks) {
  std::vector<tarnwick::runtime::JoinHandle<long long>> handles;
  handles.reserve(tasks);
  for (std::size_t task_idx = 0; task_idx < tasks; ++task_idx) {
    handles.push_back(tarnwick::runtime::spawn([task_idx] { return static_cast<long long>(task_idx); }));
  }
  long long total = 0;
  for (auto& handle : handles) total += handle.get();
  sink += total;
}

void thread_batch(std::size_t tasks) {
  std::vector<std::thread> threads;
  threads.reserve(tasks);
  std::atomic<long long> total{0};
  for (std::size_t task_idx = 0; task_idx < tasks; ++task_idx) {
    threads.emplace_back([task_idx, &total] { total += static_cast<long long>(task_idx); });
  }
  for (auto& thread : threads) thread.join();
  sink += total;
}

}  // namespace

int main() {
  for (std::size_t tasks : {1, 16, 256, 4096, 16384}) {
    const Figures ours = best_tasks_per_second(tasks, runtime_batch);
    const Figures baseline = best_tasks_per_second(tasks, thread_batch);
    std::printf("spawn + join %zu tasks\ttasks/s\t%.0f\tstd::thread per task\t%.0f\t%.0f\t%.0f\n", tasks,
                ours.tasks_per_second, baseline.tasks_per_second, ours.cpu_ns_per_task, baseline.cpu_ns_per_task);
  }
  return sink.load() == 0 ? 1 : 0;
}
