// Spawning and joining trivial tasks on the shared runtime, against starting
// and joining one std::thread per task (what blocking code does without a
// pool), over a range of batch sizes. Prints tasks per second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tarnwick/runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> sink{0};

double best_tasks_per_second(std::size_t tasks, void (*batch)(std::size_t)) {
  batch(tasks);  // warm-up
  double best = 0;
  for (int repeat = 0; repeat < 5; ++repeat) {
    const auto start = Clock::now();
    batch(tasks);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(tasks) / seconds);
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
    const double ours = best_tasks_per_second(tasks, runtime_batch);
    const double baseline = best_tasks_per_second(tasks, thread_batch);
    std::printf("spawn + join %zu tasks\ttasks/s\t%.0f\tstd::thread per task\t%.0f\n", tasks, ours, baseline);
  }
  return sink.load() == 0 ? 1 : 0;
}
