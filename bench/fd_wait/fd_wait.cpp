// Round trips over socket pairs whose both ends wait in runtime::wait_fd:
// each pair's two sides as stackful tasks (their waits park, the runtime's
// poller wakes them) against the same two sides as threads of their own
// (their waits poll on their threads), for 1 to 1,024 pairs at once. Prints
// round trips per second, and the process CPU time per round trip (every
// thread: the poller's hop shows there) of each side in nanoseconds.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "process_cpu.hpp"
#include "tarnwick/runtime/fd_wait.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::runtime::FdEvent;

constexpr int kRoundTrips = 2000;  // per pair and batch, split over the pairs

std::atomic<long long> sink{0};

// Sends a byte and waits for it back, `count` times: the pair's asking side.
long long ask(int fd, int count) {
  char byte = 'x';
  for (int trip = 0; trip < count; ++trip) {
    if (::write(fd, &byte, 1) != 1) std::abort();
    while (::read(fd, &byte, 1) != 1) tarnwick::runtime::wait_fd(fd, FdEvent::kReadable);
  }
  return count;
}

// Sends each byte back, `count` times: the pair's answering side.
long long answer(int fd, int count) {
  char byte = 0;
  for (int trip = 0; trip < count; ++trip) {
    while (::read(fd, &byte, 1) != 1) tarnwick::runtime::wait_fd(fd, FdEvent::kReadable);
    if (::write(fd, &byte, 1) != 1) std::abort();
  }
  return count;
}

struct Pairs {
  explicit Pairs(int count) : ends(static_cast<std::size_t>(count)) {
    for (auto& pair : ends) {
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair.data()) != 0) std::abort();
    }
  }
  ~Pairs() {
    for (auto& pair : ends) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
  }
  std::vector<std::array<int, 2>> ends;
};

void stackful_batch(Pairs& pairs, int trips) {
  std::vector<tarnwick::runtime::JoinHandle<long long>> handles;
  for (const auto& pair : pairs.ends) {
    handles.push_back(tarnwick::runtime::spawn_stackful_detached([fd = pair[1], trips] { return answer(fd, trips); }));
    handles.push_back(tarnwick::runtime::spawn_stackful_detached([fd = pair[0], trips] { return ask(fd, trips); }));
  }
  for (auto& handle : handles) sink += handle.get();
}

void thread_batch(Pairs& pairs, int trips) {
  std::vector<std::thread> threads;
  for (const auto& pair : pairs.ends) {
    threads.emplace_back([fd = pair[1], trips] { sink += answer(fd, trips); });
    threads.emplace_back([fd = pair[0], trips] { sink += ask(fd, trips); });
  }
  for (auto& thread : threads) thread.join();
}

struct Figures {
  double trips_per_second = 0;
  double cpu_ns_per_trip = 0;
};

// The best of five batches, with that batch's CPU time.
Figures best_of(int pair_count, void (*batch)(Pairs&, int)) {
  Pairs pairs(pair_count);
  const int trips = std::max(1, kRoundTrips * 16 / pair_count);
  batch(pairs, trips);  // warm-up: the runtime, its poller, the stacks
  Figures best;
  for (int repeat = 0; repeat < 5; ++repeat) {
    const double cpu_start = tarnwick::bench::process_cpu_seconds();
    const auto start = Clock::now();
    batch(pairs, trips);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = tarnwick::bench::process_cpu_seconds() - cpu_start;
    const double total = static_cast<double>(trips) * pair_count;
    if (total / seconds > best.trips_per_second) best = {total / seconds, cpu * 1e9 / total};
  }
  return best;
}

}  // namespace

int main() {
  for (int pair_count : {1, 16, 256, 1024}) {
    const Figures ours = best_of(pair_count, stackful_batch);
    const Figures baseline = best_of(pair_count, thread_batch);
    std::printf("wait_fd round trips, %d pairs, stackful tasks\ttrips/s\t%.0f\ta thread per side\t%.0f\t%.0f\t%.0f\n",
                pair_count, ours.trips_per_second, baseline.trips_per_second, ours.cpu_ns_per_trip,
                baseline.cpu_ns_per_trip);
  }
  return sink.load() == 0 ? 1 : 0;
}
