// Waiting for a descriptor: ready, out of time, cancelled (by a token, by
// an ambient deadline, by a tick of the thread's ticker); and the same
// waits of stackful tasks, which park without their threads, in crowds,
// on shared and hung-up descriptors, and in a fork child.
#include "tarnwick/runtime/fd_wait.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "test_support.hpp"

namespace tarnwick::runtime {
namespace {

using namespace std::chrono_literals;

// Stackful tasks are on unless turned off; asked for before any task runs.
[[maybe_unused]] const bool stackful_waits_asked_for = setenv("TARNWICK_STACKFUL_TASKS", "1", 0) == 0;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(ends_), 0); }
  ~Pipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
};

TEST(WaitFd, ReturnsTrueWhenReadyAndFalseWhenTheDeadlinePasses) {
  Pipe pipe;
  EXPECT_TRUE(wait_fd(pipe.write_end(), FdEvent::kWritable));
  EXPECT_FALSE(wait_fd(pipe.read_end(), FdEvent::kReadable, Deadline::after(20ms)));
  ASSERT_EQ(::write(pipe.write_end(), "x", 1), 1);
  EXPECT_TRUE(wait_fd(pipe.read_end(), FdEvent::kReadable, Deadline::after(10s)));
}

TEST(WaitFd, EndsWithTheTokensReasonWhenCancelled) {
  Pipe pipe;
  {
    CancelScope scope;
    std::thread canceller([&scope] {
      std::this_thread::sleep_for(20ms);
      scope.cancel();
    });
    try {
      wait_fd(pipe.read_end(), FdEvent::kReadable);
      ADD_FAILURE() << "returned";
    } catch (const Cancelled& cancelled) {
      EXPECT_EQ(cancelled.reason(), CancelReason::kCancelled);
    }
    canceller.join();
  }
  CancelScope expiring(Deadline::after(20ms));
  try {
    wait_fd(pipe.read_end(), FdEvent::kReadable);
    ADD_FAILURE() << "returned";
  } catch (const Cancelled& cancelled) {
    EXPECT_EQ(cancelled.reason(), CancelReason::kDeadlineExceeded);
  }
}

struct Ticks {
  CancelScope* scope;
  int count = 0;
};

TEST(WaitFd, RunsTheThreadsTickerWhichMayCancelTheWait) {
  Pipe pipe;
  CancelScope scope;
  Ticks ticks{&scope};
  WaitTicker ticker(5ms, [](void* context) {
    auto* seen = static_cast<Ticks*>(context);
    if (++seen->count == 3) seen->scope->cancel();
  }, &ticks);
  EXPECT_THROW(wait_fd(pipe.read_end(), FdEvent::kReadable), Cancelled);
  EXPECT_EQ(ticks.count, 3);
}

// ---- stackful tasks ---------------------------------------------------------------

// The threads a parked crowd may add to the pool's workers: none is needed,
// a few may be started by other work of the test binary.
constexpr std::size_t kCrowdSpareSlack = 4;

// Pipes for a crowd, as many as the descriptor limit allows (raised to the
// hard limit): each pipe takes two, and each wait one more of its own.
int pipes_for(int wanted, int waits_per_pipe) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  const auto room = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 256;
  return static_cast<int>(std::min<long>(wanted, room / (2 + waits_per_pipe)));
}

TEST(WaitFdStackful, CrowdsWaitingOnPipesHoldNoThreadAndAllWakeOnTheirOwnThread) {
  // Two waits on each pipe: the same descriptor waited by two tasks at once.
  constexpr int kWaitsPerPipe = 2;
  const int pipe_count = pipes_for(800, kWaitsPerPipe);
  // Past the pool's spare cap: a wait that held its thread could not let
  // them all wait at once.
  ASSERT_GT(pipe_count * kWaitsPerPipe, 512 + 64);
  Runtime& runtime = shared_runtime();
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int index = 0; index < pipe_count; ++index) pipes.push_back(std::make_unique<Pipe>());
  std::atomic<int> waiting{0};
  std::atomic<int> moved{0};
  std::atomic<std::size_t> most_threads{0};
  std::vector<JoinHandle<bool>> handles;
  for (int index = 0; index < pipe_count * kWaitsPerPipe; ++index) {
    const int fd = pipes[index / kWaitsPerPipe]->read_end();
    handles.push_back(spawn_stackful_detached([&, fd] {
      const auto before = std::this_thread::get_id();
      waiting.fetch_add(1);
      const bool is_ready = wait_fd(fd, FdEvent::kReadable, Deadline::after(120s));
      std::size_t seen = most_threads.load();
      const std::size_t now = runtime.thread_count();
      while (now > seen && !most_threads.compare_exchange_weak(seen, now)) {
      }
      if (std::this_thread::get_id() != before) moved.fetch_add(1);
      return is_ready;
    }));
  }
  ASSERT_TRUE(testing::eventually([&] { return waiting.load() == pipe_count * kWaitsPerPipe; }, testing::kCrowdBound));
  std::this_thread::sleep_for(50ms);  // the last ones registered
  EXPECT_LE(runtime.thread_count(), runtime.worker_count() + kCrowdSpareSlack);
  for (const auto& pipe : pipes) ASSERT_EQ(::write(pipe->write_end(), "x", 1), 1);
  for (auto& handle : handles) EXPECT_TRUE(handle.get());
  EXPECT_EQ(moved.load(), 0);
  EXPECT_LE(most_threads.load(), runtime.worker_count() + kCrowdSpareSlack);
}

// A stackful task waiting on `fd`, returned once it began to wait (and,
// a moment later, has most likely parked).
JoinHandle<bool> started_wait(int fd, FdEvent event, Deadline deadline = Deadline::never()) {
  auto is_started = std::make_shared<std::atomic<bool>>(false);
  JoinHandle<bool> handle = spawn_stackful_detached([is_started, fd, event, deadline] {
    is_started->store(true);
    return wait_fd(fd, event, deadline);
  });
  EXPECT_TRUE(testing::eventually([&] { return is_started->load(); }));
  std::this_thread::sleep_for(20ms);
  return handle;
}

TEST(WaitFdStackful, EndsAtTheDeadlineOrWithTheTokensReasonWhenCancelled) {
  Pipe pipe;
  const int fd = pipe.read_end();
  EXPECT_FALSE(spawn_stackful_detached([fd] { return wait_fd(fd, FdEvent::kReadable, Deadline::after(20ms)); }).get());
  const auto reason_of = [](JoinHandle<bool>& handle) {
    try {
      handle.get();
    } catch (const Cancelled& cancelled) {
      return cancelled.reason();
    }
    ADD_FAILURE() << "returned";
    return CancelReason::kCancelled;
  };
  JoinHandle<bool> cancelled = started_wait(fd, FdEvent::kReadable);
  cancelled.cancel();
  EXPECT_EQ(reason_of(cancelled), CancelReason::kCancelled);
  JoinHandle<bool> expired = spawn_stackful_detached([fd] {
    CancelScope expiring(Deadline::after(20ms));
    return wait_fd(fd, FdEvent::kReadable);
  });
  EXPECT_EQ(reason_of(expired), CancelReason::kDeadlineExceeded);
  // None of them left the descriptor registered: a write now is seen.
  ASSERT_EQ(::write(pipe.write_end(), "x", 1), 1);
  EXPECT_TRUE(spawn_stackful_detached([fd] { return wait_fd(fd, FdEvent::kReadable, Deadline::after(10s)); }).get());
}

TEST(WaitFdStackful, APipeHungUpOnIsReadyForBothEnds) {
  for (const bool waits_for_reader : {true, false}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int waited = waits_for_reader ? ends[0] : ends[1];
    // A full pipe: its writer waits too until the reader hangs up.
    if (!waits_for_reader) {
      ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
      while (::write(ends[1], "xxxxxxxxxxxxxxxx", 16) > 0) {
      }
    }
    JoinHandle<bool> handle =
        started_wait(waited, waits_for_reader ? FdEvent::kReadable : FdEvent::kWritable, Deadline::after(60s));
    ::close(waits_for_reader ? ends[1] : ends[0]);
    EXPECT_TRUE(handle.get()) << (waits_for_reader ? "reader" : "writer");
    ::close(waited);
  }
}

TEST(WaitFdStackful, AWaitWhoseNumberWasClosedAndReusedLeavesTheNextFilesWaitAlone) {
  int first[2];
  ASSERT_EQ(::pipe(first), 0);
  JoinHandle<bool> old_wait = started_wait(first[0], FdEvent::kReadable, Deadline::after(200ms));
  // The number goes to another pipe's reading end while the wait lasts (a
  // caller's fault: how the old wait ends is not promised, only that it
  // ends and leaves the new file's wait registered).
  ASSERT_EQ(::close(first[0]), 0);
  Pipe second;
  ASSERT_EQ(::dup2(second.read_end(), first[0]), first[0]);
  JoinHandle<bool> new_wait = started_wait(first[0], FdEvent::kReadable, Deadline::after(60s));
  ::close(first[1]);
  old_wait.get();
  ASSERT_EQ(::write(second.write_end(), "x", 1), 1);
  EXPECT_TRUE(new_wait.get());
  ::close(first[0]);
}

TEST(WaitFdStackful, AForkChildWaitsOnAPollerOfItsOwn) {
  if (!testing::kForkedChildrenMayStartThreads) GTEST_SKIP() << "a sanitizer's forked child may not start threads";
  Pipe parents;
  // The parent's poller runs, with a wait registered, when it forks.
  JoinHandle<bool> parked = started_wait(parents.read_end(), FdEvent::kReadable, Deadline::after(60s));
  const int status = testing::run_in_forked_child([] {
    Pipe own;
    JoinHandle<bool> waiting = spawn_stackful_detached([fd = own.read_end()] {
      return wait_fd(fd, FdEvent::kReadable, Deadline::after(20s));
    });
    std::this_thread::sleep_for(20ms);
    if (::write(own.write_end(), "x", 1) != 1) return false;
    return waiting.get();
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(::write(parents.write_end(), "x", 1), 1);
  EXPECT_TRUE(parked.get());
}

}  // namespace
}  // namespace tarnwick::runtime
