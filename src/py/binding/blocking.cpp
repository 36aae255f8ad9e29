#include "binding/blocking.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::py {

namespace {

// How often the main thread looks for signals while it waits.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(30);

// Forks seen by this process: a thread's answer below holds until the next
// one (in a child, the thread that forked is the main thread).
std::atomic<unsigned> fork_count{0};
void count_fork_in_child() { fork_count.fetch_add(1, std::memory_order_relaxed); }
constexpr runtime::ForkStage kBlockingForkStage{60};  // with the binding layer's other handlers
[[maybe_unused]] const bool fork_count_registered =
    runtime::register_fork_handlers(kBlockingForkStage, {nullptr, nullptr, count_fork_in_child});

// Asked once per thread (and again after a fork): the two system calls cost
// more than a short blocking call itself.
bool is_main_thread() noexcept {
  struct Answer {
    bool is_known = false;
    unsigned forks = 0;
    bool is_main = false;
  };
  thread_local Answer answer;
  const unsigned forks = fork_count.load(std::memory_order_relaxed);
  if (!answer.is_known || answer.forks != forks) answer = {true, forks, syscall(SYS_gettid) == getpid()};
  return answer.is_main;
}

// The blocking calls in progress, oldest first: where a KeyboardInterrupt or
// SystemExit raised by a callable of their work goes.
std::mutex blocking_calls_mutex;
std::vector<detail::BlockingCall*>* blocking_calls = new std::vector<detail::BlockingCall*>();  // never freed

}  // namespace

namespace detail {

BlockingCall::BlockingCall() {
  std::lock_guard lock(blocking_calls_mutex);
  blocking_calls->push_back(this);
}

BlockingCall::~BlockingCall() {
  {
    std::lock_guard lock(blocking_calls_mutex);
    std::erase(*blocking_calls, this);
  }
  release_reference(type_);
  release_reference(value_);
  release_reference(traceback_);
}

void BlockingCall::escape_current_exception() noexcept {
  if (type_ != nullptr) {
    PyErr_Clear();
  } else {
    PyErr_Fetch(&type_, &value_, &traceback_);
  }
  scope_.cancel();
}

void BlockingCall::raise_escaped() {
  if (type_ == nullptr) return;
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
  throw PythonErrorSet();
}

SignalWatch::SignalWatch(LockRelease& release, BlockingCall& call) noexcept : release_(release), call_(call) {
  if (is_main_thread()) ticker_.emplace(kSignalCheckInterval, &SignalWatch::tick, this);
}

void SignalWatch::tick(void* context) noexcept {
  auto* watch = static_cast<SignalWatch*>(context);
  watch->release_.run_with_lock(&SignalWatch::check_signals, watch);
}

void SignalWatch::check_signals(void* context) noexcept {
  auto* watch = static_cast<SignalWatch*>(context);
  if (PyErr_CheckSignals() != 0) watch->call_.escape_current_exception();
}

}  // namespace detail

void escape_to_blocking_call() {
  const runtime::CancelToken& current = runtime::current_cancel_token();
  detail::BlockingCall* target = nullptr;
  {
    std::lock_guard lock(blocking_calls_mutex);
    for (auto call = blocking_calls->rbegin(); call != blocking_calls->rend(); ++call) {
      if (current.descends_from((*call)->token())) {
        target = *call;
        break;
      }
    }
  }
  // The call cannot end meanwhile: its work waits for this callable.
  if (target != nullptr) target->escape_current_exception();
}

}  // namespace tarnwick::py
