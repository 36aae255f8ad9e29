#include "reactor.hpp"


#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <functional>
#include <vector>

#include <sys/socket.h>

#include <fmt/format.h>

#include "redirect.hpp"
#include "tarnwick/http/egress.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/thread_name.hpp"
#include "transfer.hpp"
#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long the reactor sleeps when nothing happens; libcurl shortens it for
// its own timers, and every command wakes it at once.
constexpr int kIdlePollMilliseconds = 1000;
// Easy handles a client keeps for reuse.
constexpr std::size_t kIdleHandlesPerClient = 16;

// Cleans up a client's idle handles, then its share. REQUIRES: the driver.
void clean_up_client(CURLSH* share, std::vector<PooledHandle>& idle_handles) {
  for (PooledHandle& handle : idle_handles) clean_up(handle);
  idle_handles.clear();
  curl_share_cleanup(share);
}

// Clears every option of a handle, and what it remembers of them.
void reset(PooledHandle& handle) {
  curl_easy_reset(handle.easy);
  handle.is_post_ready = false;
  handle.is_header_list_set = false;
  handle.url.clear();
}

bool is_same_header_list(const std::vector<Header>& left, const std::vector<Header>& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (left[index].name != right[index].name || left[index].value != right[index].value) return false;
  }
  return true;
}

// What the driver is asked to do; a plain value, so that posting one costs
// no allocation of its own.
struct Command {
  enum class Kind : std::uint8_t { kStart, kAbort, kResume, kReleaseClient };
  Kind kind = Kind::kStart;
  std::shared_ptr<Transfer> transfer;    // start, abort, resume
  CURLSH* share = nullptr;               // release client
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

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_followed_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Publishes the final head of a transfer to its front.
void publish_head(Transfer& transfer) {
  std::lock_guard lock(transfer.mutex);
  if (transfer.phase != Transfer::Phase::kStarted) return;
  transfer.status = transfer.head_status;
  transfer.headers = std::move(transfer.head_headers);
  transfer.head_headers.clear();
  transfer.phase = Transfer::Phase::kHead;
  transfer.announce();
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HandleContext*>(user)->transfer;
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new head begins (after an informational reply, or a proxy's): start over.
    transfer.head_headers.clear();
    transfer.head_status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (size_t index = space + 1; index < line.size() && std::isdigit(static_cast<unsigned char>(line[index]));
           ++index) {
        status = status * 10 + (line[index] - '0');
      }
      transfer.head_status = status;
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    const int status = transfer.head_status;
    if (status >= 100 && status < 200) return length;  // informational: the real head follows
    const bool has_location = find_header(transfer.head_headers, "location").has_value();
    if (is_followed_redirect_status(status) && has_location && transfer.client->options.max_redirects > 0) {
      if (transfer.redirects_left == 0) {
        transfer.has_too_many_redirects = true;
      } else {
        transfer.is_redirecting = true;
      }
      return length;
    }
    publish_head(transfer);
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  if (transfer.phase != Transfer::Phase::kStarted) {  // the head is out: a trailer
    std::lock_guard lock(transfer.mutex);
    transfer.trailers.push_back(
        Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))), false});
    return length;
  }
  transfer.head_headers.push_back(
      Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))), false});
  return length;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<HandleContext*>(user)->transfer;
  const size_t length = size * count;
  if (transfer.is_redirecting || transfer.has_too_many_redirects) return length;  // a redirect's own body
  if (transfer.phase == Transfer::Phase::kStarted) publish_head(transfer);  // a head without a blank line
  std::lock_guard lock(transfer.mutex);
  if (transfer.is_abandoned) return 0;  // fails the transfer; the abort command cleans up
  if (!transfer.is_streamed) {
    const std::size_t limit = transfer.client->options.max_body_bytes;
    if (limit != 0 && length > limit - transfer.body.size()) {
      // Taking nothing fails the transfer; what did fit stays in the body.
      transfer.is_body_over_limit = true;
      return 0;
    }
    transfer.body.append(data, length);
    return length;
  }
  if (transfer.queued_bytes >= transfer.client->options.stream_buffer_bytes) {
    // libcurl keeps these bytes and offers them again once resumed.
    transfer.is_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.pieces.emplace_back(data, length);
  transfer.queued_bytes += length;
  transfer.announce();
  return length;
}

// Opens the socket of a connection once the egress guard has seen the
// address it is for: libcurl connects to exactly this address, so what was
// checked is what is reached.
curl_socket_t open_checked_socket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  Transfer& transfer = *static_cast<HandleContext*>(user)->transfer;
  const EgressGuard& guard = *transfer.client->options.egress_guard;
  if (transfer.is_hop_trusted) return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (std::optional<std::string> refusal = guard.check_address(address->addr, transfer.hop_host)) {
    if (!transfer.egress_refusal) transfer.egress_refusal = std::move(refusal);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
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
    std::thread thread([this] { run(); });
    // The reactor lives as long as the process: it is never joined.
    thread.detach();
  }

  // Queues a command for the driver. With `wake_reactor`, makes sure a driver
  // runs it soon: the reactor thread is woken, and a driver waiting in
  // libcurl's poll returns at once.
  void post(Command command, bool wake_reactor) {
    {
      std::lock_guard lock(queue_mutex_);
      commands_.push_back(std::move(command));
    }
    if (wake_reactor) {
      work_available_.notify_one();
      curl_multi_wakeup(multi_);
    }
  }

  void wake() { curl_multi_wakeup(multi_); }

  bool try_drive(StopTest should_stop, Clock::time_point wake_by) {
    std::unique_lock driver(driver_mutex_, std::try_to_lock);
    if (!driver.owns_lock()) return false;
    {
      runtime::BlockingRegion blocked;
      is_driving_thread = true;
      while (!drive_cycle(should_stop, wake_by)) {
      }
      is_driving_thread = false;
    }
    driver.unlock();
    hand_over_remaining_work();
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
    if (const std::optional<std::string> problem = configure_hop(state)) return finish(transfer, *problem, true);
    const CURLMcode added = curl_multi_add_handle(multi_, state.easy);
    if (added != CURLM_OK) return finish(transfer, curl_multi_strerror(added), true);
    state.is_active = true;
    state.active_self = transfer;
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
    return !commands_.empty() || active_count_.load(std::memory_order_acquire) > 0;
  }

  // After a front stopped driving: the reactor takes over what is left.
  void hand_over_remaining_work() {
    if (has_work()) work_available_.notify_one();
  }

  // The reactor thread drives whenever there is work and no front drives.
  void run() {
    runtime::set_current_thread_name("tarnwick-http");
    for (;;) {
      {
        std::unique_lock lock(queue_mutex_);
        work_available_.wait(
            lock, [&] { return !commands_.empty() || active_count_.load(std::memory_order_acquire) > 0; });
      }
      std::unique_lock driver(driver_mutex_);
      is_driving_thread = true;
      const auto is_idle = [&] { return !has_work(); };
      while (!drive_cycle(is_idle, Clock::time_point::max())) {
      }
      is_driving_thread = false;
    }
  }

  // One round of driving: runs the queued commands, lets libcurl move every
  // transfer, reports finished ones, and then, unless `should_stop()` holds,
  // waits in libcurl's poll for the next event (a socket, a timer, a wakeup),
  // until `wake_by` at the latest. Returns true when the driver should stop.
  // REQUIRES: driver_mutex_ held.
  bool drive_cycle(StopTest should_stop, Clock::time_point wake_by) {
    {
      std::lock_guard lock(queue_mutex_);
      batch_.swap(commands_);
    }
    // Both vectors keep their room: posting and running cost no allocation.
    for (Command& command : batch_) run_command(command);
    batch_.clear();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      on_done(message->easy_handle, message->data.result);
    }
    if (should_stop()) return true;
    int poll_milliseconds = kIdlePollMilliseconds;
    if (wake_by != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_by - Clock::now()).count();
      poll_milliseconds = static_cast<int>(std::clamp<long long>(left, 0, kIdlePollMilliseconds));
    }
    curl_multi_poll(multi_, nullptr, 0, poll_milliseconds, nullptr);
    return false;
  }

  void run_command(Command& command) {
    switch (command.kind) {
      case Command::Kind::kStart: return start(command.transfer);
      case Command::Kind::kAbort: return abort(command.transfer);
      case Command::Kind::kResume: return resume(command.transfer);
      case Command::Kind::kReleaseClient: return clean_up_client(command.share, command.idle_handles);
    }
  }

  // Sets the easy handle up for the transfer's current hop; returns the
  // problem when the request cannot be sent as asked.
  std::optional<std::string> configure_hop(Transfer& transfer) {
    PooledHandle& handle = transfer.handle;
    if (handle.easy == nullptr) {
      std::vector<PooledHandle>& idle_handles = transfer.client->idle_handles;
      if (!idle_handles.empty()) {
        handle = std::move(idle_handles.back());
        idle_handles.pop_back();
      } else {
        handle.easy = curl_easy_init();
        if (handle.easy == nullptr) return "curl_easy_init failed";
        handle.context = std::make_unique<HandleContext>();
      }
    } else {
      // The next hop of a redirect: the method may change.
      reset(handle);
    }
    transfer.easy = handle.easy;
    CURL* easy = handle.easy;
    const Request& request = transfer.request;
    const ClientOptions& options = transfer.client->options;
    transfer.egress_refusal.reset();
    if (options.egress_guard) {
      // Every hop: the first URL and each redirect's.
      if (std::optional<std::string> refusal = options.egress_guard->check_url(request.url)) return refusal;
      transfer.hop_host = EgressGuard::host_of(request.url).value_or(std::string());
      transfer.is_hop_trusted = options.egress_guard->is_trusted(request.url);
    }

    long timeout_ms = 0;
    if (transfer.deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.deadline - Clock::now()).count();
      if (left <= 0) return fmt::format("{}: Operation timed out after {} milliseconds", 
                                        curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), options.timeout.count());
      timeout_ms = static_cast<long>(left);
    }

    if (handle.header_list == nullptr || !is_same_header_list(handle.header_source, request.headers)) {
      if (handle.header_list != nullptr) curl_slist_free_all(handle.header_list);
      handle.header_list = nullptr;
      handle.is_header_list_set = false;
      handle.header_source.clear();
      bool has_content_type = false;
      curl_slist* list = nullptr;
      for (const Header& header : request.headers) {
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        if (curl_strequal(header.name.c_str(), "content-type")) has_content_type = true;
        curl_slist* appended = curl_slist_append(list, line.c_str());
        if (appended == nullptr) {
          curl_slist_free_all(list);
          return "out of memory";
        }
        list = appended;
      }
      // Headers libcurl would add on its own: a waiting "Expect" handshake for
      // large bodies, and a form content type for POST.
      list = curl_slist_append(list, "Expect:");
      if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
      handle.header_list = list;
      handle.header_source = request.headers;
    }

    const bool is_post = request.method == "POST";
    if (!is_post || !handle.is_post_ready) {
      // A handle that is not set up for a POST is fresh or reset; one that
      // is, and is to send something else, is reset here.
      if (handle.is_post_ready) reset(handle);
      curl_easy_setopt(easy, CURLOPT_SHARE, transfer.client->share);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_bytes);
      curl_easy_setopt(easy, CURLOPT_PRIVATE, handle.context.get());
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, handle.context.get());
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, handle.context.get());
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle.context->error_buffer);
      if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
      if (options.is_http2_only) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
      if (options.egress_guard) {
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, handle.context.get());
        curl_easy_setopt(easy, CURLOPT_PROXY, "");  // a proxy would connect to what the guard never saw
      }
      curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, options.is_path_as_is ? 1L : 0L);
      if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else if (!is_post) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    }
    // What differs from one request to the next.
    handle.context->transfer = &transfer;
    handle.context->error_buffer[0] = '\0';
    // libcurl copies the URL and parses it anew for every transfer: the next
    // request to the same URL (a client's usual case) need not set it again.
    if (handle.url != request.url) {
      curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
      handle.url = request.url;
    }
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (!handle.is_header_list_set) {
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.header_list);
      handle.is_header_list_set = true;
    }
    if (is_post || (!request.body.empty() && request.method != "GET" && request.method != "HEAD")) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    transfer.head_status = 0;
    transfer.head_headers.clear();
    transfer.is_redirecting = false;
    transfer.has_too_many_redirects = false;
    return std::nullopt;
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
    curl_multi_remove_handle(multi_, state.easy);
    state.is_active = false;
    state.active_self.reset();  // the caller holds the transfer
    active_count_.fetch_sub(1, std::memory_order_release);
    start(transfer);
  }

  // Ends a transfer: detaches it from libcurl and reports to the front.
  void finish(const std::shared_ptr<Transfer>& transfer, std::optional<std::string> problem, bool before_head) {
    Transfer& state = *transfer;
    if (state.is_active) {
      // Removing an unfinished transfer closes its connection rather than
      // returning it to the pool.
      curl_multi_remove_handle(multi_, state.easy);
      state.is_active = false;
      state.active_self.reset();  // the caller holds the transfer
      active_count_.fetch_sub(1, std::memory_order_release);
    }
    if (state.handle.easy != nullptr) {
      PooledHandle& handle = state.handle;
      std::vector<PooledHandle>& idle_handles = state.client->idle_handles;
      if (idle_handles.size() < kIdleHandlesPerClient) {
        if (!problem && state.request.method == "POST") {
          handle.is_post_ready = true;  // stays set up for the next POST
        } else {
          reset(handle);
        }
        handle.context->transfer = nullptr;
        idle_handles.push_back(std::move(handle));
      } else {
        clean_up(handle);
      }
      handle = PooledHandle();
      state.easy = nullptr;
    }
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
  // Whoever holds it drives libcurl: the reactor thread, or a front waiting
  // for its own transfer while the reactor has nothing to do. libcurl's
  // handles are used by one thread at a time.
  std::mutex driver_mutex_;
  std::mutex queue_mutex_;
  std::condition_variable work_available_;       // the reactor sleeps on it
  std::vector<Command> commands_;                // GUARDED_BY(queue_mutex_)
  std::vector<Command> batch_;                   // the commands being run; GUARDED_BY(driver_mutex_)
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

void Reactor::release_client(CURLSH* share, std::vector<PooledHandle> idle_handles) {
  if (Impl::is_driving_thread) {
    clean_up_client(share, idle_handles);
    return;
  }
  Command command;
  command.kind = Command::Kind::kReleaseClient;
  command.share = share;
  command.idle_handles = std::move(idle_handles);
  impl_->post(std::move(command), true);
}

bool Reactor::try_drive(StopTest should_stop, std::chrono::steady_clock::time_point wake_by) {
  return impl_->try_drive(should_stop, wake_by);
}

void Reactor::wake() { impl_->wake(); }

}  // namespace tarnwick::http::detail
