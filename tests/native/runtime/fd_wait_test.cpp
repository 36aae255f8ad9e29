// Waiting for a descriptor: ready, out of time, cancelled (by a token, by
// an ambient deadline, by a tick of the thread's ticker).
#include "tarnwick/runtime/fd_wait.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::runtime {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace tarnwick::runtime
