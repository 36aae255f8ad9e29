#include "tarnwick/runtime/detail/team.hpp"

#include "tarnwick/runtime/forced_unwind.hpp"
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/data_parallel.hpp"
#include "tarnwick/runtime/spin.hpp"
#include "tarnwick/runtime/fork.hpp"
#include "tarnwick/runtime/thread_name.hpp"

namespace tarnwick::runtime::detail {
namespace {

// How long a helper stays awake after a loop: long enough to catch the next
// loop of a caller that scans again and again, short enough that a process
// which scanned once gives the cores back at once.
constexpr auto kLinger = std::chrono::microseconds(100);
// How long a caller spins for the last ranges before it parks.
constexpr auto kCallerSpin = std::chrono::microseconds(50);
constexpr int kSpinsPerClockRead = 64;
constexpr const char kThreadName[] = "tarnwick-rt";

struct Loop {
  Loop(std::size_t count, std::size_t parts, std::size_t share, RangeBody run, void* body)
      : count(count),
        parts(parts),
        share(share),
        run(run),
        body(body),
        token(current_cancel_token()),
        claimed(new std::atomic<bool>[parts]),
        failures(new std::exception_ptr[parts]) {
    for (std::size_t part = 0; part < parts; ++part) claimed[part].store(false, std::memory_order_relaxed);
  }

  const std::size_t count;
  const std::size_t parts;
  const std::size_t share;
  const RangeBody run;
  void* const body;
  const CancelToken token;  // the caller's: the helpers run under it
  const std::unique_ptr<std::atomic<bool>[]> claimed;
  const std::unique_ptr<std::exception_ptr[]> failures;  // each written by the runner of its range
  std::atomic<std::uint32_t> ended{0};
  std::atomic<bool> is_caller_parked{false};
};

// Spins on `is_done` until it holds or `budget` has passed; true when it holds.
template <class Condition>
bool spin_for(std::chrono::microseconds budget, Condition&& is_done) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (int spin = 1;; ++spin) {
    if (is_done()) return true;
    if (spin % kSpinsPerClockRead == 0 && std::chrono::steady_clock::now() > until) return is_done();
    cpu_relax();
  }
}

class Team {
 public:
  // Starts up to `helpers` threads; throws std::system_error when none starts.
  explicit Team(std::size_t helpers);

  bool try_run(Loop& loop);

 private:
  // `seen`: the generation when the team was made, so that a helper that
  // starts after the first loop opened still takes part in it.
  void help(std::size_t index, std::uint32_t seen);
  // Runs every range of `loop` no one has claimed, starting from `first`.
  void run_unclaimed(Loop& loop, std::size_t first);
  void run_range(Loop& loop, std::size_t part);
  void wait_until_ended(Loop& loop);
  // Takes every range still unclaimed, as if run: a caller being unwound.
  void abandon_unclaimed(Loop& loop) noexcept;
  void close(Loop& loop) noexcept;

  std::atomic<bool> is_busy_{false};         // a loop is open or closing
  std::atomic<Loop*> open_loop_{nullptr};    // read by helpers only while counted in users_
  std::atomic<std::uint32_t> users_{0};      // helpers that may be reading open_loop_
  std::atomic<std::uint32_t> generation_{0};  // bumped for each loop: what helpers wait on
  std::atomic<std::uint32_t> sleepers_{0};   // helpers parked on generation_
};

Team::Team(std::size_t helpers) {
  std::size_t started = 0;
  for (std::size_t index = 1; index <= helpers; ++index) {
    try {
      std::thread thread([this, index, seen = generation_.load()] { help(index, seen); });
      set_thread_name(thread, kThreadName);
      thread.detach();
      ++started;
    } catch (const std::system_error&) {
      break;  // fewer helpers: the caller takes what they would have
    }
  }
  if (started == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void Team::help(std::size_t index, std::uint32_t seen) {
  for (;;) {
    if (!spin_for(kLinger, [&] { return generation_.load(std::memory_order_acquire) != seen; })) {
      sleepers_.fetch_add(1);
      generation_.wait(seen);
      sleepers_.fetch_sub(1);
    }
    seen = generation_.load(std::memory_order_acquire);
    users_.fetch_add(1);
    if (Loop* loop = open_loop_.load()) {
      CancelScope scope(loop->token);
      run_unclaimed(*loop, index % loop->parts);
    }
    users_.fetch_sub(1);
  }
}

void Team::run_unclaimed(Loop& loop, std::size_t first) {
  for (std::size_t step = 0; step < loop.parts; ++step) {
    const std::size_t part = (first + step) % loop.parts;
    if (loop.claimed[part].load(std::memory_order_relaxed)) continue;
    if (loop.claimed[part].exchange(true, std::memory_order_acq_rel)) continue;
    run_range(loop, part);
  }
}

void Team::run_range(Loop& loop, std::size_t part) {
  const std::size_t begin = part * loop.share;
  const std::size_t end = std::min(loop.count, begin + loop.share);
  try {
    // As a task of a cancelled caller would, a range that has not started
    // when the caller is cancelled never runs.
    loop.token.throw_if_cancelled();
    loop.run(loop.body, begin, end);
  } catch (tarnwick::runtime::ForcedUnwind&) {
    loop.ended.fetch_add(1);
    throw;
  } catch (...) {
    if (tarnwick::runtime::forced_unwind_caught()) throw;
    loop.failures[part] = std::current_exception();
  }
  if (loop.ended.fetch_add(1) + 1 == loop.parts && loop.is_caller_parked.load()) loop.ended.notify_one();
}

void Team::wait_until_ended(Loop& loop) {
  const auto all_ended = [&] { return loop.ended.load(std::memory_order_acquire) == loop.parts; };
  if (spin_for(kCallerSpin, all_ended)) return;
  loop.is_caller_parked.store(true);
  for (std::uint32_t ended = loop.ended.load(); ended != loop.parts; ended = loop.ended.load()) loop.ended.wait(ended);
}

void Team::abandon_unclaimed(Loop& loop) noexcept {
  for (std::size_t part = 0; part < loop.parts; ++part) {
    if (!loop.claimed[part].exchange(true, std::memory_order_acq_rel)) loop.ended.fetch_add(1);
  }
}

void Team::close(Loop& loop) noexcept {
  wait_until_ended(loop);
  open_loop_.store(nullptr);
  // A helper that saw the loop may still be reading it; it has nothing left
  // to run, so this wait is short unless the helper was descheduled.
  for (int spin = 1; users_.load() != 0; ++spin) {
    if (spin % kSpinsPerClockRead == 0) sched_yield();
    else cpu_relax();
  }
  is_busy_.store(false, std::memory_order_release);
}

bool Team::try_run(Loop& loop) {
  if (is_busy_.exchange(true, std::memory_order_acquire)) return false;
  open_loop_.store(&loop);
  generation_.fetch_add(1);
  if (sleepers_.load() != 0) generation_.notify_all();
  try {
    run_unclaimed(loop, 0);
  } catch (...) {
    // Only an unwinding thread gets here: the ranges point into its frame.
    abandon_unclaimed(loop);
    close(loop);
    throw;
  }
  close(loop);
  return true;
}

// Built on first use; a child of fork() has none of the parent's helpers and
// builds its own (the parent's team is left behind, as the pool is).
std::atomic<Team*> shared_team{nullptr};
std::atomic<bool> cannot_start{false};
std::mutex* const build_mutex = new std::mutex();  // never freed: used after fork and at exit

void lock_build_for_fork() { build_mutex->lock(); }
void unlock_build_after_fork() { build_mutex->unlock(); }
void forget_team_in_child() {
  shared_team.store(nullptr, std::memory_order_relaxed);
  cannot_start.store(false, std::memory_order_relaxed);
  build_mutex->unlock();
}
[[maybe_unused]] const bool team_fork_handlers_registered = register_fork_handlers(
    ForkStage::kDataParallelTeam, {lock_build_for_fork, unlock_build_after_fork, forget_team_in_child});

Team* team() {
  if (Team* built = shared_team.load(std::memory_order_acquire)) return built;
  if (cannot_start.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(*build_mutex);
  if (Team* built = shared_team.load(std::memory_order_relaxed)) return built;
  try {
    // Lives until the process ends, as the pool does: helpers never exit.
    Team* built = new Team(parallel_width() - 1);
    shared_team.store(built, std::memory_order_release);
    return built;
  } catch (const std::system_error&) {
    cannot_start.store(true, std::memory_order_relaxed);
    return nullptr;
  }
}

}  // namespace

bool run_on_team(std::size_t count, std::size_t parts, std::size_t share, RangeBody run, void* body) {
  Team* const shared = team();
  if (shared == nullptr) return false;
  Loop loop(count, parts, share, run, body);
  if (!shared->try_run(loop)) return false;
  for (std::size_t part = 0; part < parts; ++part) {
    if (loop.failures[part]) std::rethrow_exception(loop.failures[part]);
  }
  return true;
}

}  // namespace tarnwick::runtime::detail
