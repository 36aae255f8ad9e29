#include "binding/blocking.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::py {

namespace {

// How often the main thread looks for signals while it waits.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(30);

// Asked once per thread: the two system calls cost more than a short
// blocking call itself.
enum class MainThreadAnswer : std::uint8_t { kUnknown, kMain, kOther };
thread_local MainThreadAnswer main_thread_answer = MainThreadAnswer::kUnknown;

// A child of fork() has only the thread that forked, and that thread is its
// main thread; the child handler runs on it, so it can set its answer.
void answer_main_in_child() { main_thread_answer = MainThreadAnswer::kMain; }
constexpr runtime::ForkStage kBlockingForkStage{60};  // with the binding layer's other handlers
[[maybe_unused]] const bool main_thread_fork_registered =
    runtime::register_fork_handlers(kBlockingForkStage, {nullptr, nullptr, answer_main_in_child});

bool is_main_thread() noexcept {
  if (main_thread_answer == MainThreadAnswer::kUnknown) {
    main_thread_answer = syscall(SYS_gettid) == getpid() ? MainThreadAnswer::kMain : MainThreadAnswer::kOther;
  }
  return main_thread_answer == MainThreadAnswer::kMain;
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
