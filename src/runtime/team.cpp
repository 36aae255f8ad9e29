#include "tarnwick/runtime/detail/team.hpp"

#include <cxxabi.h>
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
// A caller's wait for the other runners that counts as a stall: far beyond
// the imbalance of a loop's ranges or a helper's wake-up, well within a
// time slice.
constexpr auto kStall = std::chrono::microseconds(500);
// The weight of the latest loop in the running means of work and stalls.
constexpr double kLatestWeight = 1.0 / 8;
// Calm loops before a parked helper comes back, at least and at most.
constexpr std::uint32_t kFewestCalmLoops = 32;
constexpr std::uint32_t kMostCalmLoops = 4096;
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
  std::size_t active_runners() const noexcept { return active_helpers_.load(std::memory_order_relaxed) + 1; }

 private:
  // `seen`: the generation when the team was made, so that a helper that
  // starts after the first loop opened still takes part in it.
  void help(std::size_t index, std::uint32_t seen);
  // Parks helper `index` until the team is wide enough to take it.
  void wait_until_active(std::size_t index);
  // Narrows or widens the team after a loop (detail/team.hpp).
  void adapt(std::chrono::steady_clock::duration worked, std::chrono::steady_clock::duration waited);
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
  std::size_t helpers_ = 0;                  // started
  // Helpers 1 to active_helpers_ run loops; the others are parked on it.
  std::atomic<std::size_t> active_helpers_{0};
  // Written by the caller of a loop alone, under is_busy_.
  std::uint32_t calm_loops_ = 0;                  // loops since the last change of width
  std::uint32_t calm_needed_ = kFewestCalmLoops;  // before the next helper comes back
  bool is_trying_wider_ = false;                  // the last change widened the team
  double mean_work_ = 0;   // the caller's own work in a loop, seconds, running mean
  double mean_stall_ = 0;  // its waits that were stalls (0 for the others), running mean
};

Team::Team(std::size_t helpers) {
  // Set before any helper starts: one that found it lower would park.
  active_helpers_.store(helpers, std::memory_order_release);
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
  helpers_ = started;
  active_helpers_.store(started, std::memory_order_release);
}

void Team::wait_until_active(std::size_t index) {
  for (std::size_t active = active_helpers_.load(std::memory_order_acquire); index > active;
       active = active_helpers_.load(std::memory_order_acquire)) {
    active_helpers_.wait(active);
  }
}

void Team::help(std::size_t index, std::uint32_t seen) {
  const auto is_parked = [&] { return index > active_helpers_.load(std::memory_order_relaxed); };
  for (;;) {
    if (is_parked()) {
      // A loop opened meanwhile is the caller's: this helper waits for the next.
      wait_until_active(index);
      seen = generation_.load(std::memory_order_acquire);
    }
    if (!spin_for(kLinger, [&] { return generation_.load(std::memory_order_acquire) != seen || is_parked(); })) {
      sleepers_.fetch_add(1);
      generation_.wait(seen);
      sleepers_.fetch_sub(1);
    }
    if (is_parked()) continue;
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
  } catch (abi::__forced_unwind&) {
    loop.ended.fetch_add(1);
    throw;
  } catch (...) {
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
}

void Team::adapt(std::chrono::steady_clock::duration worked, std::chrono::steady_clock::duration waited) {
  const std::size_t active = active_helpers_.load(std::memory_order_relaxed);
  const double stall = waited > kStall ? std::chrono::duration<double>(waited).count() : 0.0;
  mean_work_ += kLatestWeight * (std::chrono::duration<double>(worked).count() - mean_work_);
  mean_stall_ += kLatestWeight * (stall - mean_stall_);
  // With r runners a loop takes about its work w (the caller's share) plus
  // its stalls s; with one runner fewer and no stalls, w r / (r - 1). So a
  // helper is parked when s (r - 1) > w: often for loops of microseconds, a
  // descheduled helper costing milliseconds, and never for loops that long
  // stalls hardly lengthen.
  if (active > 0 && mean_stall_ * static_cast<double>(active) > mean_work_) {
    // A try that stalls at once waits twice as long for the next.
    if (is_trying_wider_ && calm_loops_ < calm_needed_) calm_needed_ = std::min(2 * calm_needed_, kMostCalmLoops);
    is_trying_wider_ = false;
    calm_loops_ = 0;
    mean_stall_ = 0;
    active_helpers_.store(active - 1, std::memory_order_release);
    return;
  }
  if (++calm_loops_ < calm_needed_ || active == helpers_) return;
  if (is_trying_wider_) calm_needed_ = std::max(calm_needed_ / 2, kFewestCalmLoops);
  is_trying_wider_ = true;
  calm_loops_ = 0;
  active_helpers_.store(active + 1, std::memory_order_release);
  active_helpers_.notify_all();
}

bool Team::try_run(Loop& loop) {
  if (is_busy_.exchange(true, std::memory_order_acquire)) return false;
  open_loop_.store(&loop);
  generation_.fetch_add(1);
  if (sleepers_.load() != 0) generation_.notify_all();
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point worked_until;
  try {
    run_unclaimed(loop, 0);
    worked_until = std::chrono::steady_clock::now();
  } catch (...) {
    // Only an unwinding thread gets here: the ranges point into its frame.
    abandon_unclaimed(loop);
    close(loop);
    is_busy_.store(false, std::memory_order_release);
    throw;
  }
  close(loop);
  adapt(worked_until - started, std::chrono::steady_clock::now() - worked_until);
  is_busy_.store(false, std::memory_order_release);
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
[[maybe_unused]] const bool fork_handlers_registered = register_fork_handlers(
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

std::size_t active_runners() noexcept {
  const Team* const built = shared_team.load(std::memory_order_acquire);
  return built == nullptr ? parallel_width() : std::min(parallel_width(), built->active_runners());
}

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
