// A started child: reading its output, writing its input, and ending it.
#include "tarnwick/process/child_process.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include "child_state.hpp"
#include "tarnwick/runtime/fd_wait.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/sleep.hpp"

namespace tarnwick::process {

namespace {

using runtime::Deadline;

// Without pidfds an exit is noticed by asking this often.
constexpr std::chrono::milliseconds kExitPollInterval{10};
// Reads of one stream before the other stream, the exit and the deadline
// get a look again: a fast writer cannot hold the loop on one pipe.
constexpr int kReadsPerWake = 16;
// How long the reaper may take to end a program's tree before it is killed
// with it (only a tree that forks faster than it is killed takes so long).
constexpr std::chrono::seconds kReaperGrace{2};

[[noreturn]] void throw_system_error(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

ExitStatus status_of(int wait_status) {
  ExitStatus status;
  if (WIFEXITED(wait_status)) status.exit_code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) status.signal = WTERMSIG(wait_status);
  return status;
}

// True once the child has exited (it is not reaped). Waits at most `grace`.
bool exits_within_locked(ChildProcess::State& state, std::chrono::milliseconds grace) noexcept {
  const Deadline deadline = Deadline::after(grace);
  for (;;) {
    siginfo_t info{};
    const int checked = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (checked != 0 && errno != EINTR) return true;  // ECHILD: gone already
    if (checked == 0 && info.si_pid != 0) return true;
    if (deadline.has_passed()) return false;
    if (state.pidfd.is_open()) {
      pollfd exited{state.pidfd.get(), POLLIN, 0};
      ::poll(&exited, 1, static_cast<int>(kExitPollInterval.count()));
    } else {
      const timespec pause{0, std::chrono::nanoseconds(kExitPollInterval).count()};
      ::nanosleep(&pause, nullptr);
    }
  }
}

// Kills what is left of the child's group and reaps the child.
// REQUIRES: state.reap_mutex held. Until the reap the child (a zombie at
// worst) keeps its pid, so the group signalled is certainly its own.
void kill_and_reap_locked(ChildProcess::State& state) noexcept {
  if (state.is_reaped) return;
  runtime::BlockingRegion blocking;
  if (state.is_reaper) {
    // Asked, not killed: the reaper kills the program's whole tree, those in
    // sessions of their own included, and then ends. Killed, it could not.
    ::kill(state.pid, SIGTERM);
    exits_within_locked(state, kReaperGrace);
  }
  ::killpg(state.pid, SIGKILL);
  int wait_status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(state.pid, &wait_status, 0);
  } while (reaped < 0 && errno == EINTR);
  // ECHILD: someone else reaped it (a SIGCHLD set to be ignored); how it
  // ended is lost.
  state.status = reaped == state.pid ? status_of(wait_status) : ExitStatus{};
  state.is_reaped = true;
}

// True once the child has exited; it is then reaped, and the rest of its
// group killed, so that a process it left in the background dies too.
bool reap_if_exited(ChildProcess::State& state) {
  std::lock_guard lock(state.reap_mutex);
  if (state.is_reaped) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return false;
    if (errno != ECHILD) throw_system_error("waitid");
  } else if (info.si_pid == 0) {
    return false;
  }
  kill_and_reap_locked(state);
  return true;
}

// Reads `fd` into `kept` up to `cap` bytes, counting the rest in `dropped`.
// Returns true at end of file.
bool drain(int fd, std::string& kept, std::uint64_t& dropped, std::size_t cap) {
  char buffer[65536];
  for (int round = 0; round < kReadsPerWake; ++round) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      const auto size = static_cast<std::size_t>(count);
      const std::size_t room = cap > kept.size() ? cap - kept.size() : 0;
      const std::size_t taken = size < room ? size : room;
      kept.append(buffer, taken);
      dropped += size - taken;
      if (size < sizeof buffer) return false;  // most likely empty now: poll again
      continue;
    }
    if (count == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    throw_system_error("read");
  }
  return false;
}

// SIGPIPE blocked on this thread for the scope's life, so that a write to a
// child that has closed its input fails with EPIPE instead of ending the
// process. A SIGPIPE that the failed write raised is taken back; one that
// was pending before is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void take_back_raised() noexcept {
    if (was_pending_) return;
    const timespec no_wait{0, 0};
    while (sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// Reads the next line of `pipe` into `line`; `lines` keeps what was read
// past it for the next call.
LineStatus read_line_from(const Descriptor& pipe, ChildProcess::State::PipeLines& lines, std::string& line,
                          std::size_t max_line_bytes, Deadline deadline) {
  line.clear();
  if (!pipe.is_open()) return LineStatus::kEnd;
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t newline = lines.pending.find('\n', scanned);
    if (newline != std::string::npos) {
      std::size_t length = newline;
      if (length > 0 && lines.pending[length - 1] == '\r') --length;
      const bool is_too_long = lines.is_discarding_line || length > max_line_bytes;
      if (!is_too_long && newline + 1 == lines.pending.size()) {
        // The line is all that was read: handed over, not copied, and a
        // huge line's buffer goes with it rather than staying with the pipe.
        line = std::move(lines.pending);
        line.resize(length);
        lines.pending = std::string();
        lines.is_discarding_line = false;
        return LineStatus::kLine;
      }
      if (!is_too_long) line.assign(lines.pending, 0, length);
      lines.pending.erase(0, newline + 1);
      lines.is_discarding_line = false;
      return is_too_long ? LineStatus::kTooLong : LineStatus::kLine;
    }
    // One byte more than the limit may still be a "\r" before the "\n".
    if (lines.pending.size() > max_line_bytes + 1) {
      lines.pending.clear();
      lines.is_discarding_line = true;
    }
    scanned = lines.pending.size();
    if (lines.is_closed) {
      if (std::exchange(lines.is_discarding_line, false)) return LineStatus::kTooLong;
      line = std::move(lines.pending);
      lines.pending.clear();
      return LineStatus::kEnd;
    }
    char buffer[16384];
    const ssize_t count = ::read(pipe.get(), buffer, sizeof buffer);
    if (count > 0) {
      lines.pending.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      lines.is_closed = true;
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw_system_error("read");
      if (!runtime::wait_fd(pipe.get(), runtime::FdEvent::kReadable, deadline)) return LineStatus::kTimedOut;
    }
  }
}

// The readiness tags of collect's epoll set.
enum : std::uint64_t { kOutputTag, kErrorTag, kExitTag };

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (state_) kill();
    state_ = std::move(other.state_);
  }
  return *this;
}
ChildProcess::~ChildProcess() {
  if (state_) kill();
}

pid_t ChildProcess::pid() const noexcept { return state_->pid; }

std::optional<Collected> ChildProcess::collect(std::size_t cap, Deadline deadline) {
  State& state = *state_;
  // One descriptor that is readable when either pipe or the pidfd is: the
  // runtime's wait takes a single descriptor.
  Descriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.is_open()) throw_system_error("epoll_create1");
  const auto watch = [&](const Descriptor& descriptor, std::uint64_t tag, int operation) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    if (::epoll_ctl(epoll.get(), operation, descriptor.get(), &event) != 0) throw_system_error("epoll_ctl");
  };
  bool is_output_open = !state.output_lines.is_closed;
  bool is_error_open = state.error.is_open();
  if (is_output_open) watch(state.output, kOutputTag, EPOLL_CTL_ADD);
  if (is_error_open) watch(state.error, kErrorTag, EPOLL_CTL_ADD);
  if (state.pidfd.is_open()) watch(state.pidfd, kExitTag, EPOLL_CTL_ADD);

  Collected collected;
  bool has_exited = false;
  bool should_check_exit = !state.pidfd.is_open();
  for (;;) {
    if (!has_exited && should_check_exit) {
      has_exited = reap_if_exited(state);
      if (has_exited && state.pidfd.is_open()) watch(state.pidfd, kExitTag, EPOLL_CTL_DEL);
    }
    if (has_exited && !is_output_open && !is_error_open) break;
    if (deadline.has_passed()) return std::nullopt;
    const bool polls_exit = !has_exited && !state.pidfd.is_open();
    runtime::wait_fd(epoll.get(), runtime::FdEvent::kReadable,
                     polls_exit ? runtime::earliest(deadline, Deadline::after(kExitPollInterval)) : deadline);
    should_check_exit = polls_exit;
    epoll_event events[3];
    const int count = ::epoll_wait(epoll.get(), events, 3, 0);
    if (count < 0 && errno != EINTR) throw_system_error("epoll_wait");
    for (int event_idx = 0; event_idx < count; ++event_idx) {
      switch (events[event_idx].data.u64) {
        case kOutputTag:
          if (drain(state.output.get(), collected.stdout_bytes, collected.stdout_dropped, cap)) {
            is_output_open = false;
            state.output_lines.is_closed = true;
            watch(state.output, kOutputTag, EPOLL_CTL_DEL);
          }
          break;
        case kErrorTag:
          if (drain(state.error.get(), collected.stderr_bytes, collected.stderr_dropped, cap)) {
            is_error_open = false;
            watch(state.error, kErrorTag, EPOLL_CTL_DEL);
          }
          break;
        default:
          should_check_exit = true;
          break;
      }
    }
  }
  std::lock_guard lock(state.reap_mutex);
  collected.status = state.status;
  return collected;
}

bool ChildProcess::write_stdin(std::string_view bytes, Deadline deadline) {
  State& state = *state_;
  if (!state.input.is_open()) throw std::system_error(EPIPE, std::generic_category(), "write");
  while (!bytes.empty()) {
    ssize_t count = -1;
    {
      SigpipeGuard guard;
      count = ::write(state.input.get(), bytes.data(), bytes.size());
      if (count < 0 && errno == EPIPE) guard.take_back_raised();
    }
    if (count >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_system_error("write");
    if (!runtime::wait_fd(state.input.get(), runtime::FdEvent::kWritable, deadline)) return false;
  }
  return true;
}

void ChildProcess::close_stdin() noexcept { state_->input.reset(); }

LineStatus ChildProcess::read_line(std::string& line, std::size_t max_line_bytes, Deadline deadline) {
  return read_line_from(state_->output, state_->output_lines, line, max_line_bytes, deadline);
}

LineStatus ChildProcess::read_error_line(std::string& line, std::size_t max_line_bytes, Deadline deadline) {
  return read_line_from(state_->error, state_->error_lines, line, max_line_bytes, deadline);
}

ExitStatus ChildProcess::kill() noexcept {
  State& state = *state_;
  std::lock_guard lock(state.reap_mutex);
  kill_and_reap_locked(state);
  return state.status;
}

ExitStatus ChildProcess::terminate(std::chrono::milliseconds grace) noexcept {
  State& state = *state_;
  close_stdin();
  // Whether the child exited within `grace`.
  const auto exits_within = [&state, grace] {
    const Deadline deadline = Deadline::after(grace);
    for (;;) {
      if (reap_if_exited(state)) return true;
      if (deadline.has_passed()) return false;
      if (state.pidfd.is_open()) {
        runtime::wait_fd(state.pidfd.get(), runtime::FdEvent::kReadable, deadline);
      } else {
        runtime::sleep_until(runtime::earliest(deadline, Deadline::after(kExitPollInterval)));
      }
    }
  };
  try {
    if (!exits_within()) {
      {
        std::lock_guard lock(state.reap_mutex);
        if (!state.is_reaped) ::killpg(state.pid, SIGTERM);
      }
      exits_within();
    }
  } catch (...) {
    // A cancelled or failed wait ends the grace: the kill below follows.
  }
  return kill();
}

}  // namespace tarnwick::process
