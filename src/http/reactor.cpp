// The driver of the one libcurl multi handle: the queue of commands other
// threads post, the loop that runs them and lets libcurl move the transfers
// whose sockets are ready or whose timers are due, the hand-over between the
// reactor thread and a front that drives its own transfer, and the end of
// each transfer. Setting up the easy handles, libcurl's callbacks and the
// set of watched sockets live beside it (easy_handle.cpp,
// transfer_callbacks.cpp, socket_set.cpp).
#include "reactor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "easy_handle.hpp"
#include "redirect.hpp"
#include "socket_set.hpp"
#include "tarnwick/runtime/fork.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/thread_name.hpp"
#include "transfer.hpp"
#include "transfer_callbacks.hpp"

namespace tarnwick::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long the reactor sleeps when nothing happens; libcurl's timer
// shortens it, and every command wakes it at once.
constexpr int kIdlePollMilliseconds = 1000;

// What the driver is asked to do; a plain value, so that posting one costs
// no allocation of its own.
struct Command {
  enum class Kind : std::uint8_t { kStart, kAbort, kResume, kReleaseClient };
  Kind kind = Kind::kStart;
  std::shared_ptr<Transfer> transfer;    // start, abort, resume
  std::vector<ClientShare> shares;       // release client
  std::vector<PooledHandle> idle_handles;  // release client
};

Command transfer_command(Command::Kind kind, std::shared_ptr<Transfer> transfer) {
  Command command;
  command.kind = kind;
  command.transfer = std::move(transfer);
  return command;
}

std::string describe(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return fmt::format("{}: {}", curl_easy_strerror(code), detail);
  return curl_easy_strerror(code);
}

}  // namespace

void ensure_curl_initialised() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) throw TransportError(describe(result, nullptr));
}

class Reactor::Impl {
 public:
  Impl() {
    ensure_curl_initialised();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw TransportError("curl_multi_init failed");
    // libcurl's socket interface: it names the sockets to watch and the
    // time of its next timer, and the driver tells it what is ready (see
    // socket_set.hpp).
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    std::thread thread([this] { run(); });
    // The reactor lives as long as the process: it is never joined.
    thread.detach();
  }

  // Queues a command for the driver. With `wake_reactor`, makes sure a driver
  // runs it soon: the reactor thread is woken, and a driver waiting for the
  // sockets returns at once.
  void post(Command command, bool wake_reactor) {
    {
      std::lock_guard lock(queue_mutex_);
      commands_.push_back(std::move(command));
    }
    if (wake_reactor) {
      work_available_.notify_one();
      sockets_.wake();
    }
  }

  void wake() { sockets_.wake(); }

  bool try_drive(StopTest should_stop, Clock::time_point wake_by) {
    {
      std::lock_guard lock(queue_mutex_);
      if (driver_ != Driver::kNone) return false;
      driver_ = Driver::kFront;
    }
    {
      runtime::BlockingRegion blocked;
      is_driving_thread = true;
      while (!drive_cycle(should_stop, wake_by)) {
      }
      is_driving_thread = false;
    }
    leave_seat();
    return true;
  }

  void start(const std::shared_ptr<Transfer>& transfer) {
    Transfer& state = *transfer;
    bool is_abandoned = false;
    {
      std::lock_guard lock(state.mutex);
      is_abandoned = state.is_abandoned;
    }
    if (is_abandoned) return finish(transfer, "transfer cancelled", true);
    // A lone transfer, a large download above all, reads with libcurl's
    // default buffer; thousands at once share the budget (transfer.hpp).
    const long receive_buffer_bytes =
        full_receive_buffers_ < kFullReceiveBuffers ? kFullReceiveBufferBytes : kSmallReceiveBufferBytes;
    if (const std::optional<std::string> problem = configure_hop(state, receive_buffer_bytes)) {
      return finish(transfer, *problem, true);
    }
    const CURLMcode added = curl_multi_add_handle(multi_, state.easy);
    if (added != CURLM_OK) return finish(transfer, curl_multi_strerror(added), true);
    state.is_active = true;
    state.active_self = transfer;
    full_receive_buffers_ += has_full_receive_buffer(state) ? 1 : 0;
    active_count_.fetch_add(1, std::memory_order_release);
  }

  void abort(const std::shared_ptr<Transfer>& transfer) {
    if (!transfer->is_active) return;  // already finished, or never started
    finish(transfer, "transfer cancelled", transfer->phase == Transfer::Phase::kStarted);
  }

  void resume(const std::shared_ptr<Transfer>& transfer) {
    {
      std::lock_guard lock(transfer->mutex);
      transfer->is_resume_requested = false;
      if (!transfer->is_paused) return;
      transfer->is_paused = false;
    }
    if (transfer->is_active) curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
  }

  // True on a thread that currently drives libcurl.
  static thread_local bool is_driving_thread;

 private:
  bool has_work() {
    std::lock_guard lock(queue_mutex_);
    return has_work_locked();
  }
  // REQUIRES: queue_mutex_ held.
  bool has_work_locked() const {
    return !commands_.empty() || active_count_.load(std::memory_order_acquire) > 0;
  }

  // After a front stopped driving: the reactor takes over what is left, if
  // anything is. Nothing is handed over after a lone call, so that it costs
  // the reactor thread no wake-up.
  void leave_seat() {
    bool is_work_left = false;
    {
      std::lock_guard lock(queue_mutex_);
      driver_ = Driver::kNone;
      is_work_left = has_work_locked();
    }
    if (is_work_left) work_available_.notify_one();
  }

  // The reactor thread drives whenever there is work and no front drives.
  // It waits for the seat to be free rather than queueing for it: a thread
  // queued on a lock would be woken by every front that lets go of it, and
  // would then take work that the next front was about to drive itself.
  void run() {
    runtime::set_current_thread_name("tarnwick-http");
    for (;;) {
      {
        std::unique_lock lock(queue_mutex_);
        work_available_.wait(lock, [&] { return driver_ == Driver::kNone && has_work_locked(); });
        driver_ = Driver::kReactor;
      }
      is_driving_thread = true;
      const auto is_idle = [&] { return !has_work(); };
      while (!drive_cycle(is_idle, Clock::time_point::max())) {
      }
      is_driving_thread = false;
      std::lock_guard lock(queue_mutex_);
      driver_ = Driver::kNone;
      // Work that came after the last look is taken on the next round: the
      // wait above looks again before it sleeps.
    }
  }

  // One round of driving: runs the queued commands, lets libcurl run its
  // timers when due, reports finished transfers, and then, unless
  // `should_stop()` holds, waits for the next event (a socket, libcurl's
  // timer, a wake), until `wake_by` at the latest, and lets libcurl move the
  // transfers of the sockets that are ready. Returns true when the driver
  // should stop. REQUIRES: the calling thread holds the driver's seat.
  bool drive_cycle(StopTest should_stop, Clock::time_point wake_by) {
    {
      std::lock_guard lock(queue_mutex_);
      batch_.swap(commands_);
    }
    // Both vectors keep their room: posting and running cost no allocation.
    for (Command& command : batch_) run_command(command);
    batch_.clear();
    int running = 0;
    if (timer_due_ != Clock::time_point::max() && Clock::now() >= timer_due_) {
      timer_due_ = Clock::time_point::max();  // libcurl sets the next one meanwhile
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    finish_done_transfers();
    if (should_stop()) return true;
    const Clock::time_point until = std::min(wake_by, timer_due_);
    int wait_milliseconds = kIdlePollMilliseconds;
    if (until != Clock::time_point::max()) {
      // A timer due at once is min(), which the subtraction would overflow.
      const Clock::time_point now = Clock::now();
      const auto left = until <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      wait_milliseconds = static_cast<int>(std::clamp<long long>(left, 0, kIdlePollMilliseconds));
    }
    for (const SocketSet::Ready& ready : sockets_.wait(wait_milliseconds)) {
      curl_multi_socket_action(multi_, ready.socket, ready.events, &running);
    }
    return false;
  }

  // Ends the transfers libcurl reports done. Every report is taken before
  // any is acted on: removing a handle walks the reports still queued.
  void finish_done_transfers() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) done_.push_back(Done{message->easy_handle, message->data.result});
    }
    for (const Done& done : done_) on_done(done.easy, done.result);
    done_.clear();
  }

  // libcurl's socket callback. REQUIRES: the driver (libcurl calls it from
  // within the calls the driver makes).
  static int on_socket(CURL* /*easy*/, curl_socket_t socket, int what, void* reactor, void* /*socket_data*/) {
    static_cast<Impl*>(reactor)->sockets_.watch(socket, what);
    return 0;
  }

  // libcurl's timer callback: when to call it with CURL_SOCKET_TIMEOUT next
  // (-1: no timer; 0: at once, in the driver's next round).
  static int on_timer(CURLM* /*multi*/, long timeout_milliseconds, void* reactor) {
    Impl& impl = *static_cast<Impl*>(reactor);
    if (timeout_milliseconds < 0) {
      impl.timer_due_ = Clock::time_point::max();
    } else if (timeout_milliseconds == 0) {
      impl.timer_due_ = Clock::time_point::min();
    } else {
      impl.timer_due_ = Clock::now() + std::chrono::milliseconds(timeout_milliseconds);
    }
    return 0;
  }

  void run_command(Command& command) {
    switch (command.kind) {
      case Command::Kind::kStart: return start(command.transfer);
      case Command::Kind::kAbort: return abort(command.transfer);
      case Command::Kind::kResume: return resume(command.transfer);
      case Command::Kind::kReleaseClient: return clean_up_client(command.shares, command.idle_handles);
    }
  }

  void on_done(CURL* easy, CURLcode result) {
    char* private_data = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &private_data);
    const auto* const context = reinterpret_cast<const HandleContext*>(private_data);
    Transfer* const active = context != nullptr ? context->transfer : nullptr;
    if (active == nullptr || !active->is_active) return;
    // Held here: finishing drops the reactor's own reference.
    std::shared_ptr<Transfer> transfer = active->active_self;
    Transfer& state = *transfer;
    if (result == CURLE_OK && state.has_too_many_redirects) {
      return finish(transfer, fmt::format("too many redirects (more than {})", state.client->options.max_redirects),
                    true);
    }
    if (result == CURLE_OK && state.is_redirecting) return follow_redirect(transfer);
    if (result != CURLE_OK) {
      std::string problem = state.is_body_over_limit ? body_too_large(state.client->options.max_body_bytes)
                            : state.egress_refusal  ? *state.egress_refusal
                                                    : describe(result, state.handle.context->error_buffer);
      return finish(transfer, problem, state.phase == Transfer::Phase::kStarted);
    }
    if (state.phase == Transfer::Phase::kStarted) publish_head(state);  // a reply without body or blank line
    finish(transfer, std::nullopt, false);
  }

  void follow_redirect(const std::shared_ptr<Transfer>& transfer) {
    Transfer& state = *transfer;
    char* location = nullptr;
    curl_easy_getinfo(state.easy, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return finish(transfer, "redirect without a usable location", true);
    std::optional<std::string> problem = next_hop(state.request, state.head_status, location);
    if (problem) return finish(transfer, *problem, true);
    --state.redirects_left;
    remove_from_multi(state);
    start(transfer);
  }

  // Whether an added transfer counts against the receive-buffer budget: its
  // handle keeps the size it was added with until it is taken off.
  static bool has_full_receive_buffer(const Transfer& state) {
    return state.handle.receive_buffer_bytes > kSmallReceiveBufferBytes;
  }

  // Takes an added transfer off the multi handle (which ends its exchange:
  // an unfinished one's connection is closed rather than kept) and gives
  // back what it held of the receive-buffer budget. REQUIRES: is_active;
  // the caller holds the transfer, whose own reference this drops.
  void remove_from_multi(Transfer& state) {
    curl_multi_remove_handle(multi_, state.easy);
    state.is_active = false;
    state.active_self.reset();
    full_receive_buffers_ -= has_full_receive_buffer(state) ? 1 : 0;
    active_count_.fetch_sub(1, std::memory_order_release);
  }

  // Ends a transfer: detaches it from libcurl and reports to the front.
  void finish(const std::shared_ptr<Transfer>& transfer, std::optional<std::string> problem, bool before_head) {
    Transfer& state = *transfer;
    if (state.is_active) remove_from_multi(state);
    release_handle(state, !problem);
    std::lock_guard lock(state.mutex);
    if (state.phase == Transfer::Phase::kDone) return;
    if (problem) {
      state.error = std::move(problem);
      state.error_before_head = before_head;
    }
    state.phase = Transfer::Phase::kDone;
    state.announce();
  }

  CURLM* multi_ = nullptr;
  // Used by the driver only (but wake()): the sockets libcurl watches, when
  // its timer is due next (max(): none), and the finished transfers being
  // ended.
  SocketSet sockets_;
  Clock::time_point timer_due_ = Clock::time_point::max();
  struct Done {
    CURL* easy;
    CURLcode result;
  };
  std::vector<Done> done_;
  // Added transfers that read with kFullReceiveBufferBytes.
  std::size_t full_receive_buffers_ = 0;
  // Who drives libcurl: the reactor thread, or a front waiting for its own
  // transfer while the reactor has nothing to do. libcurl's handles are used
  // by one thread at a time, the one in the seat; taking and leaving the
  // seat under queue_mutex_ orders one driver's work before the next one's.
  enum class Driver : std::uint8_t { kNone, kReactor, kFront };
  std::mutex queue_mutex_;
  Driver driver_ = Driver::kNone;                // GUARDED_BY(queue_mutex_)
  std::condition_variable work_available_;       // the reactor sleeps on it
  std::vector<Command> commands_;                // GUARDED_BY(queue_mutex_)
  std::vector<Command> batch_;                   // the commands being run; used by the driver only
  // Transfers added to the multi handle (each holds itself while it is, see
  // Transfer::active_self), for the reactor's wake-up test.
  std::atomic<std::size_t> active_count_{0};
};

thread_local bool Reactor::Impl::is_driving_thread = false;


Reactor::Reactor() : impl_(std::make_unique<Impl>()) {}

namespace {

std::atomic<Reactor*> started_reactor{nullptr};
std::mutex* const reactor_build_mutex = new std::mutex();  // never freed: used after fork

// A child of fork() has only the thread that forked: the reactor thread is
// gone, and the reactor's locks may be held by threads that no longer exist.
// The child leaves that reactor untouched (its transfers were the parent's)
// and builds a new one on its next request. No build is half done at a fork.
void lock_reactor_build() { reactor_build_mutex->lock(); }
void unlock_reactor_build() { reactor_build_mutex->unlock(); }
void forget_reactor_in_child() {
  started_reactor.store(nullptr, std::memory_order_relaxed);
  reactor_build_mutex->unlock();
}
// Above the runtime's (the reactor's waits use its deadline timer) and the
// process starter's.
constexpr runtime::ForkStage kReactorForkStage{30};
[[maybe_unused]] const bool fork_handlers_registered = runtime::register_fork_handlers(
    kReactorForkStage, {lock_reactor_build, unlock_reactor_build, forget_reactor_in_child});

}  // namespace

Reactor& Reactor::instance() {
  Reactor* reactor = started_reactor.load(std::memory_order_acquire);
  if (reactor != nullptr) return *reactor;
  std::lock_guard lock(*reactor_build_mutex);
  reactor = started_reactor.load(std::memory_order_relaxed);
  if (reactor == nullptr) {
    // Never destroyed: transfers and the thread may outlive static destructors.
    reactor = new Reactor();
    started_reactor.store(reactor, std::memory_order_release);
  }
  return *reactor;
}

Reactor* Reactor::if_started() { return started_reactor.load(std::memory_order_acquire); }

void Reactor::start(std::shared_ptr<Transfer> transfer, bool wake_reactor) {
  impl_->post(transfer_command(Command::Kind::kStart, std::move(transfer)), wake_reactor);
}

void Reactor::abort(std::shared_ptr<Transfer> transfer) {
  impl_->post(transfer_command(Command::Kind::kAbort, std::move(transfer)), true);
}

void Reactor::resume(std::shared_ptr<Transfer> transfer) {
  impl_->post(transfer_command(Command::Kind::kResume, std::move(transfer)), true);
}

void Reactor::release_client(std::vector<ClientShare> shares, std::vector<PooledHandle> idle_handles) {
  if (Impl::is_driving_thread) {
    clean_up_client(shares, idle_handles);
    return;
  }
  Command command;
  command.kind = Command::Kind::kReleaseClient;
  command.shares = std::move(shares);
  command.idle_handles = std::move(idle_handles);
  impl_->post(std::move(command), true);
}

bool Reactor::try_drive(StopTest should_stop, std::chrono::steady_clock::time_point wake_by) {
  return impl_->try_drive(should_stop, wake_by);
}

void Reactor::wake() { impl_->wake(); }

}  // namespace tarnwick::http::detail
